/*
 * Drives the navigation and new-window handlers through a harness that pairs a fake main window, a
 * test UI thread, shared desktop state with its pending-gesture slot, a recording URL opener and a
 * fake clock. Each case arms, expires, poisons or skips a gesture intent, calls one handler, then
 * checks the decision, the links handed to the opener, whether the intent survived and the window
 * calls made once queued UI-thread tasks have run. The cases pin down that only the workspace and
 * start page load in place, that hand-offs need and consume a fresh gesture, and that a failed
 * hand-off signals the page only while the workspace is shown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/navigation_handlers.hpp"
#include "core/navigation_intent.hpp"
#include "core/navigation_policy.hpp"
#include "fake_clock.hpp"
#include "fake_url_opener.hpp"
#include "fake_window.hpp"
#include "identity.hpp"
#include "test_main_thread.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;

// The workspace, public-site and demo hosts are compiled in, so expected URLs are built from them
// rather than written out.
const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost);
const std::string kPublic = "https://" + std::string(identity::kPublicSiteHost);
const std::string kDemo = "https://" + std::string(identity::kDemoSiteHost);
// The start page in the form the shell serves it on its asset scheme; it loads in place, but a
// new-window request for it neither hands it off nor loads it in the main window.
const std::string kStartPage = std::string(kAssetScheme) + "://localhost/index.html";
// The entry the fake window records when the link-error script runs, compared against its call
// log.
const std::string kLinkErrorCall = "script " + std::string(kLinkErrorScript);

// How a case prepares the gesture slot before the handler runs; see Harness::set_intent.
enum class Intent { none, fresh, expired, poisoned };

// The main window, the UI thread, the shared state and a recording opener.
class Harness {
  public:
    // Defaults to showing a workspace page, so a failed hand-off can reach the page with the
    // link-error event.
    explicit Harness(std::string shown = kWorkspace + "/members")
        : window_(std::make_shared<test::FakeWindow>("main", std::move(shown))) {}
    // Runs any tasks still queued for the UI thread before the fakes they capture are destroyed.
    ~Harness() { main_->drain(); }

    // The window lookup captures this harness, so a handle must not be used after the harness is
    // gone; after remove_window it yields null, as when the main window has closed.
    AppHandle app() {
        return AppHandle{
            desktop_, main_,
            [this]() -> std::shared_ptr<Window> { return window_present_ ? window_ : nullptr; },
            opener_, &clock_};
    }

    // Poisoning returns without arming, so the handler finds the lock unusable rather than finding
    // an empty slot.
    void set_intent(Intent intent) {
        if (intent == Intent::poisoned) {
            desktop_->pending_navigation.poison();
            return;
        }
        if (intent == Intent::none)
            return;
        // Expired arms a real intent, then moves the fake clock one nanosecond past its lifetime,
        // so the slot holds a stale entry that the handler has to empty.
        ASSERT_TRUE(arm_navigation_intent(desktop_->pending_navigation, clock_).has_value());
        if (intent == Intent::expired)
            clock_.advance(NAVIGATION_INTENT_TTL + 1ns);
    }
    // None when the lock is poisoned.
    std::optional<bool> intent_pending() {
        auto guard = desktop_->pending_navigation.lock();
        if (!guard)
            return std::nullopt;
        // The guard dereferences to the slot itself; has_value tells whether an unconsumed intent
        // remains.
        return (*guard)->has_value();
    }
    // The window calls made by tasks posted to the UI thread (and anything before them).
    std::vector<std::string> window_calls_after_drain() {
        // Handlers may post window work to the UI thread, so the queue is drained before the log
        // is read; calls made directly are already in it.
        main_->drain();
        return window_->calls();
    }

    test::FakeClock& clock() { return clock_; }
    test::FakeWindow& window() { return *window_; }
    test::FakeUrlOpener& opener() { return *opener_; }
    void remove_window() { window_present_ = false; }

  private:
    test::FakeClock clock_;
    // Built from default parts; the tests reach into its pending_navigation slot to arm, poison
    // and inspect the gesture intent.
    std::shared_ptr<Desktop> desktop_ = make_desktop(DesktopParts{});
    std::shared_ptr<test::FakeWindow> window_;
    bool window_present_ = true;
    std::shared_ptr<test::FakeUrlOpener> opener_ = std::make_shared<test::FakeUrlOpener>();
    std::shared_ptr<test::TestMainThread> main_ = std::make_shared<test::TestMainThread>();
};

// Only workspace pages and the start page are allowed; every other URL is cancelled, and the
// external ones are handed to the opener when a fresh gesture exists. A refused or allowed URL
// leaves the intent pending, while a hand-off attempt consumes it even when the opener fails.
TEST(NavigationHandler, LoadsOnlyWorkspaceAndStartPage) {
    using D = NavigationDecision;
    using Links = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string url;
        Intent intent;
        bool opener_works;
        D decision;
        Links handed_off;
        // Whether an intent is still pending afterwards (none: the lock is poisoned).
        std::optional<bool> intent_left;
        // Whether the page receives the link-error event.
        bool link_error;
    };
    // In the public-page case the path /terms/// becomes /terms/, the query is dropped and #top is
    // kept; the in-window load is cancelled although the opener succeeded.
    const Case cases[] = {
        {"workspace page",
         kWorkspace + "/members?tab=2",
         Intent::fresh,
         true,
         D::allow,
         {},
         true,
         false},
        {"start page", kStartPage, Intent::fresh, true, D::allow, {}, true, false},
        {"refused foreign page",
         "http://www.example.org/",
         Intent::fresh,
         true,
         D::cancel,
         {},
         true,
         false},
        {"blank page", "about:blank", Intent::fresh, true, D::cancel, {}, true, false},
        {"unparsable", "no scheme here", Intent::fresh, true, D::cancel, {}, true, false},
        {"public page, cancelled although it opened", kWorkspace + "/terms///?x=1#top",
         Intent::fresh, true, D::cancel, Links{kPublic + "/terms/#top"}, false, false},
        {"allowed mail link", "mailto:desk@example.org?subject=Hi", Intent::fresh, true, D::cancel,
         Links{"mailto:desk@example.org?subject=Hi"}, false, false},
        {"foreign https link", "https://www.example.org/a?b=c", Intent::fresh, true, D::cancel,
         Links{"https://www.example.org/a?b=c"}, false, false},
        {"no gesture", kWorkspace + "/help", Intent::none, true, D::cancel, {}, false, false},
        {"expired gesture, slot emptied",
         kWorkspace + "/help",
         Intent::expired,
         true,
         D::cancel,
         {},
         false,
         false},
        {"poisoned intent lock",
         kWorkspace + "/help",
         Intent::poisoned,
         true,
         D::cancel,
         {},
         std::nullopt,
         false},
        {"no launcher worked", kWorkspace + "/privacy", Intent::fresh, false, D::cancel,
         Links{kPublic + "/privacy/"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.set_intent(c.intent);
        // Whether the fake opener reports success; only the "no launcher worked" case makes it
        // fail.
        h.opener().set_opens(c.opener_works);

        EXPECT_EQ(handle_navigation_request(h.app(), c.url), c.decision);

        EXPECT_EQ(h.opener().links(), c.handed_off);
        EXPECT_EQ(h.intent_pending(), c.intent_left);
        std::vector<std::string> expected_calls;
        // A failed hand-off reaches the page through report_link_error, which first reads the
        // shown URL (the "url" call) and runs the script because a workspace page is shown.
        if (c.link_error)
            expected_calls = {"url", kLinkErrorCall};
        else if (!c.opener_works)
            expected_calls = {"url"};
        EXPECT_EQ(h.window_calls_after_drain(), expected_calls);
    }
}

// A gesture covers one hand-off: /help maps to the public contact page and consumes it, so the
// foreign link and the new-window request that follow open nothing until the intent is armed
// again.
TEST(NavigationHandler, OneGestureOpensOneLink) {
    Harness h;
    h.set_intent(Intent::fresh);
    AppHandle app = h.app();
    EXPECT_EQ(handle_navigation_request(app, kWorkspace + "/help"), NavigationDecision::cancel);
    EXPECT_EQ(handle_navigation_request(app, "https://www.example.org/"),
              NavigationDecision::cancel);
    EXPECT_EQ(handle_new_window_request(app, kWorkspace + "/cookies"), NewWindowDecision::deny);
    EXPECT_EQ(h.opener().links(), std::vector<std::string>{kPublic + "/contact/"});

    // The next gesture allows the next link.
    h.set_intent(Intent::fresh);
    EXPECT_EQ(handle_new_window_request(app, kWorkspace + "/cookies"), NewWindowDecision::deny);
    EXPECT_EQ(h.opener().links(),
              (std::vector<std::string>{kPublic + "/contact/", kPublic + "/cookies/"}));
}

// New-window requests are always denied; a workspace URL is loaded in the main window instead
// without touching the intent, a demo or foreign link is handed off when a gesture exists, and the
// start page, refused and unparsable URLs do nothing.
TEST(NewWindowHandler, NeverAWindow) {
    using Links = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string url;
        Intent intent;
        Links handed_off;
        // What the main window is asked to load instead, if anything.
        std::optional<std::string> loaded;
        std::optional<bool> intent_left;
    };
    // In the demo case the /demo prefix is moved onto the demo host with the rest of the path and
    // its query kept.
    const Case cases[] = {
        {"workspace page",
         kWorkspace + "/members/42#notes",
         Intent::fresh,
         {},
         kWorkspace + "/members/42#notes",
         true},
        {"demo page", kWorkspace + "/demo/schedule?week=2", Intent::fresh,
         Links{kDemo + "/schedule?week=2"}, std::nullopt, false},
        {"foreign https link", "https://www.example.org/", Intent::fresh,
         Links{"https://www.example.org/"}, std::nullopt, false},
        {"refused foreign page", "https://localhost/", Intent::fresh, {}, std::nullopt, true},
        {"start page", kStartPage, Intent::fresh, {}, std::nullopt, true},
        {"external without a gesture",
         "https://www.example.org/",
         Intent::none,
         {},
         std::nullopt,
         false},
        {"poisoned intent lock",
         "tel:+4930123456",
         Intent::poisoned,
         {},
         std::nullopt,
         std::nullopt},
        {"unparsable", "::", Intent::fresh, {}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.set_intent(c.intent);

        EXPECT_EQ(handle_new_window_request(h.app(), c.url), NewWindowDecision::deny);

        EXPECT_EQ(h.opener().links(), c.handed_off);
        EXPECT_EQ(h.intent_pending(), c.intent_left);
        std::vector<std::string> expected_calls;
        if (c.loaded)
            expected_calls = {"navigate " + *c.loaded};
        EXPECT_EQ(h.window_calls_after_drain(), expected_calls);
    }
}

// A failing navigate is recorded and otherwise ignored, and with no main window a workspace
// new-window request is still denied without any window call.
TEST(NavigateMainWindow, FailuresAndAMissingWindowAreIgnored) {
    Harness failing;
    failing.window().set_navigate_result(std::unexpected(WindowError::failed));
    // By the time this returns the navigate attempt is already in the log, with no drain needed.
    navigate_main_window(failing.app(), kWorkspace + "/members");
    EXPECT_EQ(failing.window().calls(),
              std::vector<std::string>{"navigate " + kWorkspace + "/members"});

    Harness gone;
    gone.remove_window();
    EXPECT_EQ(handle_new_window_request(gone.app(), kWorkspace + "/members"),
              NewWindowDecision::deny);
    EXPECT_TRUE(gone.window_calls_after_drain().empty());
}

// report_link_error reads the shown URL first and runs the link-error script only when that URL is
// a workspace page; a failing script, a start or foreign page, an unreadable URL and a missing
// window lead to no further call and no error.
TEST(ReportLinkError, OnlyWhileTheWorkspaceIsShown) {
    enum class Shown { workspace, start_page, foreign, unreadable, no_window };
    struct Case {
        const char* name;
        Shown shown;
        std::expected<void, WindowError> script_result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"workspace", Shown::workspace, {}, {"url", kLinkErrorCall}},
        {"workspace, script fails",
         Shown::workspace,
         std::unexpected(WindowError::failed),
         {"url", kLinkErrorCall}},
        {"start page", Shown::start_page, {}, {"url"}},
        {"foreign page", Shown::foreign, {}, {"url"}},
        {"URL unreadable", Shown::unreadable, {}, {"url"}},
        {"no main window", Shown::no_window, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        switch (c.shown) {
            case Shown::workspace:
                break;
            case Shown::start_page:
                h.window().set_url(kStartPage);
                break;
            case Shown::foreign:
                h.window().set_url("https://www.example.org/");
                break;
            case Shown::unreadable:
                // The URL read itself fails, which counts as not showing the workspace.
                h.window().set_url(std::unexpected(WindowError::timed_out));
                break;
            case Shown::no_window:
                h.remove_window();
                break;
        }
        // Set in every case, though only the workspace cases reach the script.
        h.window().set_script_result(c.script_result);
        report_link_error(h.app());
        EXPECT_EQ(h.window().calls(), c.calls);
    }
}

// The opener always receives the link; only a failure while the workspace is shown runs the
// link-error script, through a UI-thread task that the drain lets run.
TEST(OpenInBrowser, FailureSignalsThePageFromTheUiThread) {
    struct Case {
        const char* name;
        std::string shown;
        bool opener_works;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"opened", kWorkspace + "/members", true, {}},
        {"failed on the workspace", kWorkspace + "/members", false, {"url", kLinkErrorCall}},
        {"failed on the start page", kStartPage, false, {"url"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.shown);
        h.opener().set_opens(c.opener_works);
        open_in_browser(h.app(), "https://www.example.org/");
        EXPECT_EQ(h.opener().links(), std::vector<std::string>{"https://www.example.org/"});
        EXPECT_EQ(h.window_calls_after_drain(), c.calls);
    }
}

}  // namespace
}  // namespace bv::core
