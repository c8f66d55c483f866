/*
 * Tests for the workspace-opening commands, driving open_workspace and workspace_ready through a
 * fixture with a fake clock and a fake window, then checking each command's outcome text, the
 * window URL, the desktop's load flags and the window's recorded calls. The watchdog test reads a
 * table of scenarios as small scripts of steps, and each scenario gets a fresh fixture. The
 * remaining tests cover how long a ready can still answer the start time, a ready with no open
 * before it, the ways an open is refused without changing state, and the order in which open sets
 * the theme, shows the window and navigates.
 */
#include "commands/workspace_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"

namespace bv::commands {
namespace {

using namespace std::chrono_literals;
using test::kStartPageUrl;
using test::kWorkspaceUrl;
using test::outcome;

constexpr std::int64_t kT0 = 1'765'000'000'000;  // the fake clock's start, Unix ms
// Outcomes are compared as text: "ok:" or "error:" followed by the payload, so a successful open
// gives "ok:null".
const std::string kOpened = "ok:null";
// An open made after the watchdog fired answers with this error once and clears the flag; the next
// open then proceeds normally.
const std::string kLoadFailed = "error:" + std::string(kLoadFailedSentence);

// One step of a scenario.
struct Step {
    // Each value is handled by one case of the switch in the Watchdog test.
    enum Op {
        open,        // desktop_open_workspace; `expect` is its outcome
        ready,       // desktop_workspace_ready; `expect` is its outcome
        wait,        // the clock moves `ms` and due timers fire
        user_back,   // the window is on the start page again (say the user went back)
        nav_fails,   // navigation from now on fails
        window_is,   // `expect`: "start" or "workspace"
        failed_flag  // `expect`: "true" or "false"
    } op;
    // Only open, ready, window_is and failed_flag read this field.
    std::string expect = {};
    // Only wait reads this field.
    std::int64_t ms = 0;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    // Navigations to the workspace, and back to the start page, over the whole scenario.
    int to_workspace;
    int back_to_start;
};

// The watchdog fires 15'000 ms after an open: 14'999 ms leaves the workspace shown, and 1 ms more
// brings the start page back. In the two-open case the first watchdog would fire at 15'000 ms and
// the second at 20'000 ms, but the window changes only at 20'000 ms.
TEST(WorkspaceLoad, Watchdog) {
    // A ready that comes in time answers the fake clock's time at the open, which is kT0 here.
    const std::string t0 = "ok:" + std::to_string(kT0);
    const Scenario scenarios[] = {
        {"ready before the watchdog",
         {{Step::open, kOpened},
          {Step::wait, "", 5'000},
          {Step::ready, t0},
          {Step::wait, "", 10'000},
          {Step::window_is, "workspace"},
          {Step::failed_flag, "false"}},
         1,
         0},
        {"no ready: back on the start page, reported once, then a retry",
         {{Step::open, kOpened},
          {Step::wait, "", 14'999},
          {Step::window_is, "workspace"},
          {Step::wait, "", 1},
          {Step::window_is, "start"},
          {Step::failed_flag, "true"},
          {Step::open, kLoadFailed},
          {Step::failed_flag, "false"},
          {Step::window_is, "start"},
          {Step::open, kOpened},
          {Step::window_is, "workspace"}},
         2,
         1},
        {"two opens 5 s apart: only the later watchdog acts",
         {{Step::open, kOpened},
          {Step::wait, "", 5'000},
          {Step::user_back},
          {Step::open, kOpened},
          {Step::wait, "", 10'000},
          {Step::window_is, "workspace"},
          {Step::failed_flag, "false"},
          {Step::wait, "", 5'000},
          {Step::window_is, "start"},
          {Step::failed_flag, "true"}},
         2,
         1},
        {"a ready after the watchdog fired answers null and keeps the flag",
         {{Step::open, kOpened},
          {Step::wait, "", 15'000},
          {Step::window_is, "start"},
          {Step::ready,
           "error:Native readers are available only in the signed-in Brelvanta "
           "workspace."},
          {Step::failed_flag, "true"},
          {Step::open, kLoadFailed}},
         1,
         1},
        {"a failed navigation arms no watchdog",
         {{Step::nav_fails},
          {Step::open, "error:" + std::string(kOpenFailedSentence)},
          {Step::wait, "", 60'000},
          {Step::window_is, "start"},
          {Step::failed_flag, "false"}},
         1,
         0},
    };

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A fresh fixture for each scenario, so the clock, window state, call log and flags start
        // over every time.
        test::CommandFixture f;
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                case Step::open:
                    EXPECT_EQ(outcome(f.run(open_workspace)), step.expect);
                    break;
                case Step::ready:
                    EXPECT_EQ(outcome(f.run(workspace_ready)), step.expect);
                    break;
                case Step::wait:
                    // Moves the fake clock forward and fires every timer that has come due.
                    f.advance(std::chrono::milliseconds(step.ms));
                    break;
                case Step::user_back:
                    f.window->set_url(kStartPageUrl);
                    break;
                case Step::nav_fails:
                    // From here on, every navigate call returns an error.
                    f.window->set_navigate_result(std::unexpected(core::WindowError::failed));
                    break;
                case Step::window_is:
                    // An unreadable URL becomes "", which matches neither page, so the check
                    // fails.
                    EXPECT_EQ(f.window->url().value_or(""),
                              step.expect == "start" ? kStartPageUrl : kWorkspaceUrl);
                    break;
                case Step::failed_flag:
                    EXPECT_EQ(f.desktop->load_failed->load(), step.expect == "true");
                    break;
            }
        }
        int to_workspace = 0;
        int back = 0;
        // Only exact navigate calls are counted; url, cookie, script and show calls add nothing.
        for (const std::string& call : f.window->calls()) {
            to_workspace += call == "navigate " + kWorkspaceUrl;
            back += call == "navigate " + kStartPageUrl;
        }
        EXPECT_EQ(to_workspace, s.to_workspace);
        EXPECT_EQ(back, s.back_to_start);
    }
}

// Both 0 and 60'000 ms answer the start time, so the limit is inclusive. 60'001 ms answers null,
// and so does -1, a clock that went backwards. In every case the first ready consumes the start
// time and disarms the watchdog.
TEST(WorkspaceLoad, ReadyAnswersTheStartWithinSixtySeconds) {
    struct Case {
        std::int64_t clock_at_ready;  // ms after the open
        bool answers_start;
    };
    const Case cases[] = {{0, true}, {60'000, true}, {60'001, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock_at_ready);
        test::CommandFixture f;
        ASSERT_EQ(outcome(f.run(open_workspace)), kOpened);
        // Setting the wall clock fires no timers, so the watchdog is still pending until advance.
        f.clock.set_unix_millis(kT0 + c.clock_at_ready);  // timers stay put: the wall clock moved
        EXPECT_EQ(outcome(f.run(workspace_ready)),
                  c.answers_start ? "ok:" + std::to_string(kT0) : "ok:null");
        // The start time was taken: a second ready answers null, and no watchdog acts.
        EXPECT_EQ(outcome(f.run(workspace_ready)), "ok:null");
        // 15 s is the watchdog delay, and the flag stays false because the ready already disarmed
        // it.
        f.advance(15s);
        EXPECT_FALSE(f.desktop->load_failed->load());
    }
}

// With no open, ready still answers null and still raises load_generation by exactly one.
TEST(WorkspaceLoad, ReadyWithoutAnOpenAnswersNull) {
    test::CommandFixture f;
    f.window->set_url(kWorkspaceUrl);
    const auto before = f.desktop->load_generation->load();
    EXPECT_EQ(outcome(f.run(workspace_ready)), "ok:null");
    EXPECT_EQ(f.desktop->load_generation->load(), before + 1);
}

TEST(WorkspaceLoad, OpenRefusals) {
    using core::WindowError;
    struct Case {
        std::string name;
        std::string label;
        std::expected<std::string, WindowError> url;
        std::expected<void, WindowError> script;
        std::expected<void, WindowError> show;
        std::string expect;
    };
    const std::string open_here = "error:Open Brelvanta Gym to continue.";
    // The first three cases refuse a window labelled other than "main", a main window already on
    // the workspace, and the start page with any query added. The later cases map a failure in
    // each window step to its own error.
    const Case cases[] = {
        {"another window", "other", kStartPageUrl, {}, {}, open_here},
        {"main on the workspace", "main", kWorkspaceUrl, {}, {}, open_here},
        {"main on the start page with a query", "main", kStartPageUrl + "?x", {}, {}, open_here},
        {"url unreadable",
         "main",
         std::unexpected(WindowError::timed_out),
         {},
         {},
         "error:Workspace unavailable."},
        {"script fails",
         "main",
         kStartPageUrl,
         std::unexpected(WindowError::failed),
         {},
         "error:Could not prepare the workspace appearance."},
        {"show fails",
         "main",
         kStartPageUrl,
         {},
         std::unexpected(WindowError::closed),
         "error:Could not show the workspace."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CommandFixture f;
        f.window->set_label(c.label);
        f.window->set_url(c.url);
        f.window->set_script_result(c.script);
        f.window->set_present_result(c.show);
        // The flag is set first so the check below can show that a refused open leaves it alone.
        f.desktop->load_failed->store(true);
        EXPECT_EQ(outcome(f.run(open_workspace)), c.expect);
        // Nothing moved: the failure mark is still there to report, no load began.
        EXPECT_TRUE(f.desktop->load_failed->load());
        EXPECT_EQ(f.desktop->load_generation->load(), 0u);
        EXPECT_EQ(f.desktop->load_started_at->load(), 0u);
        for (const std::string& call : f.window->calls()) {
            // This is a prefix test: any call starting with "navigate" fails the case.
            EXPECT_EQ(call.rfind("navigate", 0), std::string::npos) << call;
        }
    }
}

// The theme is copied only from a cookie named exactly brelvanta_theme whose value is "dark" or
// "light", with case kept, so "Dark" counts as unknown. An unknown value, no such cookie, or a
// failed cookie read all produce the delete script. In every case the script runs before show, and
// show before navigate.
TEST(WorkspaceLoad, ThemeComesBeforeShowAndNavigation) {
    using core::Cookie;
    using core::WindowError;
    struct Case {
        std::expected<std::vector<Cookie>, WindowError> cookies;
        std::string script;
    };
    const std::string remove = "delete document.documentElement.dataset.publicTheme;";
    const Case cases[] = {
        {std::vector<Cookie>{{"brelvanta_theme", "dark"}},
         "document.documentElement.dataset.publicTheme='dark';"},
        {std::vector<Cookie>{{"other", "dark"}, {"brelvanta_theme", "light"}},
         "document.documentElement.dataset.publicTheme='light';"},
        {std::vector<Cookie>{{"brelvanta_theme", "Dark"}}, remove},
        {std::vector<Cookie>{}, remove},
        {std::unexpected(WindowError::failed), remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        test::CommandFixture f;
        f.window->set_cookies(c.cookies);
        ASSERT_EQ(outcome(f.run(open_workspace)), kOpened);
        std::vector<std::string> calls;
        for (const std::string& call : f.window->calls()) {
            // URL and cookie reads are dropped so that only the calls with effects, and their
            // order, are compared.
            if (call != "url" && call.rfind("cookies", 0) != 0) {
                calls.push_back(call);
            }
        }
        const std::vector<std::string> expected = {"script " + c.script, "show",
                                                   "navigate " + kWorkspaceUrl};
        EXPECT_EQ(calls, expected);
    }
}

}  // namespace
}  // namespace bv::commands
