// The main window's navigation and new-window handlers and the hand-off of links to the system's
// browser or mail program.
//
// Promises:
// - The window loads only workspace pages and the start page. An external target is never loaded
//   in it: it is handed to the system URL opener, and only when a recent page gesture left an
//   intent, which the hand-off uses up. A poisoned intent lock opens nothing.
// - No second window is ever created. A page that asks for a window showing a workspace page gets
//   that page in the main window instead, by a task posted to the UI thread.
// - The intent lock is held only for the take, never while the opener runs.
// - A failed hand-off reaches the page only as the event "ZQ-desktop-link-error", posted to the UI
//   thread, and only while the window shows the workspace.
// - The handlers report nothing else: a refused load is cancelled, a refused window not created.
//
// The handlers, `navigate_main_window` and `report_link_error` run on the UI thread; the shell
// calls the first two from the web view's signals and the hand-off functions post the others.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/main_thread.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "core/url_opener.hpp"
#include "core/window.hpp"
#include "util/clock.hpp"

namespace bv::core {

inline constexpr std::string_view kLinkErrorScript =
    "window.dispatchEvent(new CustomEvent('ZQ-desktop-link-error'))";

// What the handlers reach. Copied into the tasks they post, so every part is shared or lives for
// the whole process.
struct AppHandle {
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<MainThread> main_thread;
    // The window "main", or null once it is gone.
    std::function<std::shared_ptr<Window>()> main_window;
    std::shared_ptr<UrlOpener> opener;
    // The monotonic clock of the intents.
    const Clock* clock = &system_clock();
};

enum class NavigationDecision { allow, cancel };
// A page never gets a new window.
enum class NewWindowDecision { deny };

// Before each load in the main window: allows workspace pages and the start page; cancels
// everything else, handing an external target to the opener when an intent is pending.
NavigationDecision handle_navigation_request(const AppHandle& app, std::string_view url);

// When a page asks for a new window (its features are not looked at): a workspace page is loaded
// in the main window instead; an external target is handed off as by a navigation.
NewWindowDecision handle_new_window_request(const AppHandle& app, std::string_view url);

// Loads `url` in the main window, if there is one; a failure is ignored. Runs on the UI thread.
void navigate_main_window(const AppHandle& app, std::string_view url);

// Hands `url` to the system URL opener; when no launcher takes it, posts `report_link_error`.
void open_in_browser(const AppHandle& app, std::string_view url);

// Dispatches the link-error event in the main window while it shows the workspace; otherwise
// does nothing. A failure is ignored. Runs on the UI thread.
void report_link_error(const AppHandle& app);

}  // namespace bv::core
