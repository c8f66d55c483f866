#include "commands/workspace_commands.hpp"

#include <optional>
#include <utility>

#include "core/navigation_policy.hpp"
#include "core/theme.hpp"
#include "core/url.hpp"
#include "identity.hpp"

namespace bv::commands {
namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// The window's URL, when it can be read and is the start page.
std::expected<std::string, std::string> start_page_url(core::Window& window) {
    auto url = window.url();
    if (!url) {
        return fail(kWorkspaceUnavailableSentence);
    }
    const auto parsed = core::Url::parse(*url);
    if (!parsed || !core::is_bootstrap_page(*parsed)) {
        return fail(kOpenFromStartPageSentence);
    }
    return std::move(*url);
}

// The wall clock in Unix milliseconds; a clock that reads at or before 1970 gives 0.
std::uint64_t now_millis(const Clock& clock) {
    const std::int64_t now = clock.unix_millis();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace

CommandResult open_workspace(Frame& frame) {
    core::Window& window = *frame.window;
    core::Desktop& desktop = *frame.services.desktop;

    if (window.label() != core::kMainWindowLabel) {
        return fail(kOpenFromStartPageSentence);
    }
    if (auto url = start_page_url(window); !url) {
        return std::unexpected(std::move(url.error()));
    }

    // A cookie job that fails in any way means no theme.
    const auto theme = core::run_blocking([&] { return core::read_theme_cookie(window); }, "")
                           .value_or(std::nullopt);

    // The window may have moved while the cookies were read.
    if (auto url = start_page_url(window); !url) {
        return std::unexpected(std::move(url.error()));
    }
    if (!window.evaluate_script(core::theme_script(theme))) {
        return fail(kAppearanceFailedSentence);
    }
    if (!window.show()) {
        return fail(kShowFailedSentence);
    }
    if (core::take_load_failure(desktop)) {
        // This answer is the report of the timed-out load; the retry starts the next one.
        return fail(kLoadFailedSentence);
    }

    auto return_url = window.url();
    if (!return_url) {
        return fail(kWorkspaceUnavailableSentence);
    }
    const std::uint64_t generation = core::start_workspace_load(
        desktop, static_cast<std::int64_t>(now_millis(*frame.services.clock)));

    const auto target = core::Url::parse("https://" + std::string(identity::kWorkspaceHost) + "/");
    if (!target) {
        return fail(kWorkspaceUnavailableSentence);
    }
    if (!window.navigate(target->to_string())) {
        // The start time stays recorded; no watchdog watches a load that never began.
        return fail(kOpenFailedSentence);
    }
    watch_workspace_load(frame.services, frame.window, generation, std::move(*return_url));
    return json_null();
}

CommandResult workspace_ready(Frame& frame) {
    if (auto in_workspace = core::require_workspace_window(*frame.window); !in_workspace) {
        return std::unexpected(std::move(in_workspace.error()));
    }
    const std::uint64_t started = core::finish_workspace_load(*frame.services.desktop);
    const std::uint64_t now = now_millis(*frame.services.clock);
    if (started >= 1 && started <= now && now - started <= WORKSPACE_READY_MAX_AGE) {
        return json_unsigned(started);
    }
    return json_null();
}

void watch_workspace_load(const CommandServices& services, std::shared_ptr<core::Window> window,
                          std::uint64_t generation, std::string return_url) {
    services.runtime->schedule_after(
        WORKSPACE_LOAD_TIMEOUT, [desktop = services.desktop, window = std::move(window), generation,
                                 return_url = std::move(return_url)] {
            if (core::expire_workspace_load(*desktop, generation)) {
                // Nobody waits for the watchdog: a window that cannot go back stays where it is.
                (void)window->navigate(return_url);
            }
        });
}

}  // namespace bv::commands
