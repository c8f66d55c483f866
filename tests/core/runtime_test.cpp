/*
 * Tests the desktop runtime's shared state: the single reader slot, the workspace, load and cancel
 * generation counters, the window guards, main-window closing and the workspace-load watchdog.
 * Each test builds a Desktop with make_desktop, passing a BiometricCancel callback where it needs
 * one. A command captures the workspace generation before a long step and checks it before
 * writing. stop_reader_work and a destroyed main window advance the counters, so such checks fail.
 * The watchdog runs as a TaskRuntime timer on a fake clock, and the test fires it by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/navigation_policy.hpp"
#include "core/runtime.hpp"
#include "core/task_runtime.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;

// The https origin of the workspace host, and the local asset page the window starts on.
const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost);
const std::string kStartPage = std::string(kAssetScheme) + "://localhost/index.html";

// An empty cancel callback by default; the stop test treats that as the case with no driver.
std::shared_ptr<Desktop> new_desktop(BiometricCancel cancel = {}) {
    return make_desktop(
        DesktopParts{nullptr, ProtectedFolder{"/nonexistent/protected"}, std::move(cancel), nullptr});
}

TEST(ReaderSlot, ExactlyOneOfTwoRacingCommandsWins) {
    auto desktop = new_desktop();
    // 200 rounds. In each, a barrier releases both threads together, so their claims race.
    for (int round = 0; round < 200; ++round) {
        std::barrier start(2);
        std::expected<ReaderOperation, std::string> a = std::unexpected("");
        std::expected<ReaderOperation, std::string> b = std::unexpected("");
        // Each result outlives its thread, so the winner still holds the slot when the loser
        // tries.
        auto claim = [&](std::expected<ReaderOperation, std::string>& out) {
            start.arrive_and_wait();
            out = begin_reader_operation(*desktop);
        };
        std::thread ta(claim, std::ref(a));
        std::thread tb(claim, std::ref(b));
        ta.join();
        tb.join();

        // Exactly one claim may succeed: both winning or both losing fails the round.
        ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
        const auto& loser = a ? b : a;
        EXPECT_EQ(loser.error(), kReaderBusySentence);
        // Replacing the results destroys the winner's ReaderOperation, which is what frees the
        // slot checked just below.
        a = std::unexpected("");
        b = std::unexpected("");
        EXPECT_FALSE(desktop->reader_busy->load()) << "the winner's end frees the slot";
    }
}

TEST(ReaderSlot, IsFreeAgainHoweverTheCommandEnds) {
    enum class End { value, error, exception };
    auto desktop = new_desktop();
    // The slot must be freed whether the command returns a value, returns an error or throws.
    for (End end : {End::value, End::error, End::exception}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto command = [&]() -> std::expected<int, std::string> {
            auto op = begin_reader_operation(*desktop);
            if (!op) {
                return std::unexpected(op.error());
            }
            // While op is alive, a second claim from inside the command fails.
            EXPECT_FALSE(begin_reader_operation(*desktop)) << "held while the command runs";
            if (end == End::exception) {
                throw std::runtime_error("driver fault");
            }
            if (end == End::error) {
                return std::unexpected("The fingerprint scan was cancelled.");
            }
            return 1;
        };
        // The exception case returns a failed result instead of escaping the test, so run_blocking
        // turns a throw into an error.
        auto r = run_blocking(command, "The scan was interrupted.");
        EXPECT_EQ(r.has_value(), end == End::value);
        // That claim is a temporary and is released at once, so the next pass can claim again.
        EXPECT_TRUE(begin_reader_operation(*desktop)) << "the next command can claim it";
    }
}

TEST(Generation, ACancelBetweenCaptureAndWriteEndsTheCommandWithoutWriting) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
        auto desktop = new_desktop();
        TaskRuntime runtime;
        std::vector<std::string> written;
        // captured tells the main thread the worker holds the slot and its generation. go_on keeps
        // the worker inside its long step until the main thread has cancelled, or chosen not to.
        std::promise<void> captured;
        std::promise<void> go_on;
        auto go_on_ready = go_on.get_future().share();
        std::promise<std::expected<void, std::string>> answer;

        // Copies of the desktop pointer and the shared future keep both alive for the task.
        runtime.spawn([&, desktop, go_on_ready] {
            auto op = begin_reader_operation(*desktop);
            const auto generation = capture_workspace_generation(*desktop);
            captured.set_value();
            go_on_ready.wait();  // a long step: a capture, a request
            // Checked after the long step; the write happens only if no stop moved the generation.
            auto checked = require_workspace_generation(*desktop, generation);
            if (checked) {
                written.push_back("pending scan");
            }
            answer.set_value(checked);
        });
        captured.get_future().wait();
        if (cancel) {
            // The cancel runs while the reader slot is held and does not wait for it.
            std::promise<std::expected<void, std::string>> stopped;
            runtime.spawn([&, desktop] { stopped.set_value(stop_reader_work(*desktop)); });
            auto s = stopped.get_future();
            // The 5 s limit catches a stop_reader_work that blocks waiting for the slot.
            ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(s.get());
            // The worker still holds the slot while the cancel has already finished.
            EXPECT_TRUE(desktop->reader_busy->load());
        }
        go_on.set_value();
        // Blocks until the worker reports its check.
        auto r = answer.get_future().get();
        if (cancel) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), kGenerationMovedSentence);
            EXPECT_TRUE(written.empty());
        } else {
            EXPECT_TRUE(r);
            EXPECT_EQ(written.size(), 1u);
        }
    }
}

// Whatever the cancel callback does, one stop moves the workspace generation and the cancel
// counter to 1 and leaves the load generation at 0. A refusal passes the callback's sentence
// through; a throw or a poisoned session both give kReaderUnavailableSentence.
TEST(Generation, StopAdvancesBothCountersEvenWhenTheCancelFails) {
    struct Case {
        const char* name;
        BiometricCancel cancel;
        bool poison_slot;
        std::string expected_error;  // empty: success
    };
    const std::string refused = "The fingerprint reader refused the cancel request (0x80004005).";
    const std::vector<Case> cases = {
        {"no driver, no session", {}, false, ""},
        {"driver cancels", [](WbfSlot&) -> std::expected<void, std::string> { return {}; }, false,
         ""},
        {"session refuses",
         [&](WbfSlot&) -> std::expected<void, std::string> { return std::unexpected(refused); },
         false, refused},
        {"driver throws",
         [](WbfSlot&) -> std::expected<void, std::string> { throw std::runtime_error("x"); }, false,
         std::string(kReaderUnavailableSentence)},
        {"slot poisoned, no driver", {}, true, std::string(kReaderUnavailableSentence)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = new_desktop(c.cancel);
        if (c.poison_slot) {
            desktop->wbf_session->poison();
        }
        auto r = stop_reader_work(*desktop);
        EXPECT_EQ(desktop->workspace_generation->load(), 1u);
        EXPECT_EQ(desktop->cancel_generation->counter.load(), 1u);
        EXPECT_EQ(desktop->load_generation->load(), 0u);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected_error);
        }
    }
}

TEST(WindowGuards, AdmitOnlyTheMainWindowOnTheRightPages) {
    const std::string readers_only(kReadersOnlyInWorkspaceSentence);
    const std::string open_first(kOpenWorkspaceFirstSentence);
    const std::string no_browser(kNoBrowserHandoffSentence);
    struct Case {
        const char* label;
        std::expected<std::string, WindowError> url;
        std::string workspace_guard;  // empty: success
        std::string handoff_guard;    // empty: success
    };
    // Only a window labelled exactly "main" passes the workspace guard, and only on an https
    // workspace URL with no user part. The handoff guard also accepts that window on the start
    // page. URL errors on the main window ask to open the workspace first, but a settings window
    // is refused as the wrong window whatever its URL.
    const std::vector<Case> cases = {
        {"main", kWorkspace + "/app/attendance", "", ""},
        {"main", kWorkspace + "/", "", ""},
        {"main", kStartPage, readers_only, ""},
        {"settings", kWorkspace + "/app", readers_only, no_browser},
        {"Main", kWorkspace + "/app", readers_only, no_browser},
        {"settings", kStartPage, readers_only, no_browser},
        {"main", "https://elsewhere.example.org/", readers_only, no_browser},
        {"main", "http://" + std::string(identity::kWorkspaceHost) + "/", readers_only, no_browser},
        {"main", "https://staff@" + std::string(identity::kWorkspaceHost) + "/", readers_only,
         no_browser},
        {"main", "", readers_only, no_browser},
        {"main", std::unexpected(WindowError::timed_out), open_first, no_browser},
        {"main", std::unexpected(WindowError::closed), open_first, no_browser},
        {"settings", std::unexpected(WindowError::failed), readers_only, no_browser},
    };
    for (const Case& c : cases) {
        // value_or gives cases without a URL a readable trace label.
        SCOPED_TRACE(std::string(c.label) + " " + c.url.value_or("<no url>"));
        test::FakeWindow window(c.label);
        window.set_url(c.url);

        auto w = require_workspace_window(window);
        EXPECT_EQ(w ? "" : w.error(), c.workspace_guard);
        auto h = require_browser_handoff_page(window);
        EXPECT_EQ(h ? "" : h.error(), c.handoff_guard);
    }
}

TEST(WindowGuards, TheWorkspaceGuardReadsNoUrlForAnotherWindow) {
    // The label is wrong, so the guard must refuse before asking the window for its URL; the empty
    // call log proves it never asked.
    test::FakeWindow window("settings", kWorkspace + "/app");
    EXPECT_FALSE(require_workspace_window(window));
    EXPECT_TRUE(window.calls().empty());
}

TEST(MainWindowClosing, InvalidatesCommandsTheWatchdogAndCapturesInOrder) {
    struct Seen {
        std::uint64_t workspace, load, cancel;
    };
    // The cancel callback records all three counters at the moment it runs, so the order of the
    // steps can be checked afterwards.
    std::vector<Seen> seen_at_cancel;
    // Declared outside the callback so the callback can read the desktop's counters through its
    // reference capture; it is assigned before any event fires.
    std::shared_ptr<Desktop> desktop;
    for (bool cancel_fails : {false, true}) {
        SCOPED_TRACE(cancel_fails ? "cancel refused" : "cancel accepted");
        seen_at_cancel.clear();
        desktop = new_desktop([&](WbfSlot&) -> std::expected<void, std::string> {
            seen_at_cancel.push_back({desktop->workspace_generation->load(),
                                      desktop->load_generation->load(),
                                      desktop->cancel_generation->counter.load()});
            if (cancel_fails) {
                return std::unexpected("The reader could not cancel.");
            }
            return {};
        });
        const auto generation = capture_workspace_generation(*desktop);
        // Starting a load moves the load generation to 1 and returns it for the watchdog.
        const auto watchdog = start_workspace_load(*desktop, 1'765'000'000'000);

        // A window event other than destroyed changes nothing and calls no cancel.
        handle_main_window_event(*desktop, WindowEvent::other);
        EXPECT_TRUE(seen_at_cancel.empty());
        EXPECT_TRUE(require_workspace_generation(*desktop, generation));

        handle_main_window_event(*desktop, WindowEvent::destroyed);
        ASSERT_EQ(seen_at_cancel.size(), 1u);
        // The command and watchdog counters move before the capture is cancelled, the capture
        // counter after it.
        EXPECT_EQ(seen_at_cancel[0].workspace, 1u);
        // 2: one step from the load start, one from the close.
        EXPECT_EQ(seen_at_cancel[0].load, 2u);
        EXPECT_EQ(seen_at_cancel[0].cancel, 0u);
        EXPECT_EQ(desktop->cancel_generation->counter.load(), 1u);
        EXPECT_FALSE(require_workspace_generation(*desktop, generation));
        // The watchdog's generation is stale, so expiry does nothing and no failure is recorded,
        // whether or not the cancel succeeded.
        EXPECT_FALSE(expire_workspace_load(*desktop, watchdog));
        EXPECT_FALSE(desktop->load_failed->load());
    }
}

TEST(WorkspaceLoad, TheWatchdogFailsOnlyALoadNothingElseEnded) {
    enum class Before { nothing, ready, window_closed, newer_load };
    struct Case {
        const char* name;
        Before before;
        bool fails;
    };
    // A 15 s watchdog armed at load start. It fails the load and navigates back to the start page
    // only if nothing ended or replaced that load in the meantime.
    for (const Case& c :
         {Case{"nothing", Before::nothing, true}, Case{"ready call", Before::ready, false},
          Case{"window closed", Before::window_closed, false},
          Case{"newer load", Before::newer_load, false}}) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        TaskRuntime::Options options;
        // No timer thread, so timers run only in fire_due_timers and the timing is deterministic.
        options.timer_thread = false;
        TaskRuntime runtime(clock, options);
        auto desktop = new_desktop();
        test::FakeWindow window("main", kStartPage);

        ASSERT_FALSE(take_load_failure(*desktop));
        const auto generation = start_workspace_load(*desktop, clock.unix_millis());
        // On expiry the watchdog sends the window back to the start page; that is the one window
        // call counted later.
        runtime.schedule_after(15s, [desktop, generation, &window] {
            if (expire_workspace_load(*desktop, generation)) {
                (void)window.navigate(kStartPage);
            }
        });

        clock.advance(14s);
        // At 14 s the timer is not yet due.
        EXPECT_EQ(runtime.fire_due_timers(), 0u);
        switch (c.before) {
            case Before::nothing:
                break;
            case Before::ready:
                // finish returns the recorded start time: after 14 s the clock reads start plus
                // 14000 ms, so subtracting 14000 gives it back.
                EXPECT_EQ(finish_workspace_load(*desktop),
                          static_cast<std::uint64_t>(clock.unix_millis() - 14'000));
                break;
            case Before::window_closed:
                handle_main_window_event(*desktop, WindowEvent::destroyed);
                break;
            case Before::newer_load:
                // A newer load moves the generation, leaving the first timer stale.
                start_workspace_load(*desktop, clock.unix_millis());
                break;
        }
        clock.advance(1s);
        EXPECT_EQ(runtime.fire_due_timers(), 1u);

        EXPECT_EQ(desktop->load_failed->load(), c.fails);
        EXPECT_EQ(window.calls().size(), c.fails ? 1u : 0u);
        if (c.fails) {
            // A failed load clears the start time to 0, so a later finish finds no load and
            // returns 0.
            EXPECT_EQ(desktop->load_started_at->load(), 0u);
            // A ready call after the failure finds no load and leaves the failure recorded.
            EXPECT_EQ(finish_workspace_load(*desktop), 0u);
            EXPECT_TRUE(desktop->load_failed->load());
            // The next open reads and clears it.
            EXPECT_TRUE(take_load_failure(*desktop));
            EXPECT_FALSE(take_load_failure(*desktop));
        }
    }
}

}  // namespace
}  // namespace bv::core
