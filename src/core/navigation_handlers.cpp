#include "core/navigation_handlers.hpp"

#include <optional>
#include <string>

#include "core/navigation_intent.hpp"
#include "core/navigation_policy.hpp"

namespace bv::core {
namespace {

// The shared step of both handlers for an external target: use up a pending intent, and open the
// target only when it was good. The lock is released before the opener runs.
void hand_off_with_intent(const AppHandle& app, const Url& target) {
    std::optional<bool> accepted =
        take_navigation_intent(app.desktop->pending_navigation, std::nullopt, *app.clock);
    if (accepted.value_or(false))
        open_in_browser(app, target.to_string());
}

}  // namespace

NavigationDecision handle_navigation_request(const AppHandle& app, std::string_view url) {
    NavigationVerdict verdict = judge_navigation(url);
    if (verdict.kind == NavigationVerdict::Kind::load)
        return NavigationDecision::allow;
    if (verdict.kind == NavigationVerdict::Kind::hand_off)
        hand_off_with_intent(app, *verdict.target);
    return NavigationDecision::cancel;
}

NewWindowDecision handle_new_window_request(const AppHandle& app, std::string_view url) {
    std::optional<Url> parsed = Url::parse(url);
    if (!parsed)
        return NewWindowDecision::deny;
    std::optional<Url> target = external_target_for(*parsed);
    if (!target) {
        if (is_workspace_url(*parsed)) {
            // Not inside the web view's callback: the load starts from a task of its own.
            (void)app.main_thread->post(
                [app, page = std::string(url)] { navigate_main_window(app, page); });
        }
        return NewWindowDecision::deny;
    }
    hand_off_with_intent(app, *target);
    return NewWindowDecision::deny;
}

void navigate_main_window(const AppHandle& app, std::string_view url) {
    std::shared_ptr<Window> window = app.main_window();
    if (window)
        (void)window->navigate(url);
}

void open_in_browser(const AppHandle& app, std::string_view url) {
    if (app.opener->open(url))
        return;
    (void)app.main_thread->post([app] { report_link_error(app); });
}

void report_link_error(const AppHandle& app) {
    std::shared_ptr<Window> window = app.main_window();
    if (!window)
        return;
    auto shown = window->url();
    if (!shown)
        return;
    std::optional<Url> page = Url::parse(*shown);
    if (!page || !is_workspace_url(*page))
        return;
    (void)window->evaluate_script(kLinkErrorScript);
}

}  // namespace bv::core
