/*
 * Tests how the command layer routes calls: the command table, how `run_command` holds the reader
 * slot, the order of argument checks, exact-name matching in `dispatch_desktop_command`, and
 * admission in `answer_page_call`. `run_named` looks a definition up in `command_table()` and
 * passes it to `run_command` with the fixture's services and window. Reader commands share one
 * busy flag on the desktop state. `core::begin_reader_operation` takes that flag from outside, so
 * a test can see which commands are turned away while it is held. Asynchronous paths answer
 * through a reply callback, which `Answers` gathers under a mutex so the test thread can wait with
 * a bound.
 */
#include "commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "context/admission.hpp"

namespace bv::commands {
namespace {

using test::kStartPageUrl;
using test::kWorkspaceUrl;
using test::outcome;

// A fixed, well-formed UUID used wherever an argument must parse as an id, so argument parsing
// passes and the command itself decides the answer.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The answer for any table entry missing from `kBuilt`; `outcome` renders a failed result as
// "error:" followed by its message.
const std::string kNotAvailable = "error:" + std::string(kNotAvailableSentence);
// The answer a workspace-only command gives when its window is not on the workspace page.
const std::string kOutsideWorkspace =
    "error:Native readers are available only in the signed-in Brelvanta workspace.";
// What a reader command answers while another reader operation holds the slot.
const std::string kBusy = "error:Wait for the current reader operation, or cancel it first.";

// Arguments every command accepts.
const std::map<std::string, std::string> kValidArguments = {
    {"desktop_archive_attendance",
     R"({"eventId":")" + kUuid + R"(","capturedBy":")" + kUuid + R"(","reason":"x"})"},
    {"desktop_cache_get", R"({"key":"view-preferences"})"},
    {"desktop_cache_put", R"({"key":"view-preferences","value":{"a":1}})"},
    {"desktop_enroll", R"({"finger":1})"},
    {"desktop_identify", R"({"subjectType":"member","action":{"check_in":null}})"},
    {"desktop_open_external", R"({"url":"https://example.com/","intent":")" + kUuid + R"("})"},
    {"desktop_pair_reader", R"({"config":[")" + kUuid + R"(",")" + kUuid + R"(",1,")" + kUuid +
                                R"("],"pairingCode":"c"})"},
    {"desktop_pair_secugen", R"({"config":{"deviceId":")" + kUuid + R"(","branchId":")" + kUuid +
                                 R"(","deviceIndex":0},"pairingCode":"c"})"},
    {"desktop_pair_terminal",
     R"({"config":{"deviceId":")" + kUuid + R"(","branchId":")" + kUuid +
         R"(","address":"https://192.168.1.2","username":"u","password":"p",)"
         R"("subjectType":"staff"},"pairingCode":"c"})"},
    {"desktop_pending_attendance", R"({"offset":3})"},
    {"desktop_remove_enrollment", R"({"deviceId":")" + kUuid + R"(","reference":"wbf-1"})"},
    {"desktop_remove_reader", R"({"deviceId":")" + kUuid + R"("})"},
    {"desktop_select_reader", R"({"deviceId":")" + kUuid + R"("})"},
    {"desktop_terminal_reference", R"({"deviceId":")" + kUuid + R"(","personId":"7"})"},
};

// Commands whose definition has a slot other than `none`; the test checks this set against the
// table in both directions, and checks that only these are refused with `kBusy`.
const std::set<std::string> kReaderCommands = {
    "desktop_archive_attendance", "desktop_readers",       "desktop_detect_readers",
    "desktop_pair_reader",        "desktop_pair_secugen",  "desktop_pair_terminal",
    "desktop_select_reader",      "desktop_remove_reader", "desktop_poll_terminal",
    "desktop_identify",           "desktop_enroll",        "desktop_remove_enrollment",
    "desktop_retry_attendance",
};

// Commands expected to have real bodies; every table entry outside this set must answer
// `kNotAvailable` and leave the reader slot free.
const std::set<std::string> kBuilt = {
    "desktop_open_workspace",
    "desktop_workspace_ready",
    "desktop_begin_navigation",
    "desktop_open_external",
    "desktop_cancel",
    "desktop_forget_session",
    "desktop_cache_get",
    "desktop_cache_put",
    "desktop_archive_attendance",
    "desktop_retry_attendance",
    "desktop_status",
    "desktop_pending_attendance",
    "desktop_pair_reader",
    "desktop_pair_secugen",
    "desktop_select_reader",
    "desktop_remove_reader",
    "desktop_pair_terminal",
    "desktop_terminal_reference",
    "desktop_poll_terminal",
    "desktop_readers",
    "desktop_detect_readers",
    "desktop_enroll",
    "desktop_remove_enrollment",
    "desktop_identify",
};

// Commands with no entry in `kValidArguments` get an empty JSON object.
std::string valid_arguments(std::string_view name) {
    const auto it = kValidArguments.find(std::string(name));
    return it == kValidArguments.end() ? "{}" : it->second;
}

// Linear search by exact name. If no definition matches, it records a non-fatal gtest failure and
// returns a "missing" error, so the caller's own comparison fails too instead of the test
// crashing.
CommandResult run_named(test::CommandFixture& f, std::string_view name, std::string args) {
    for (const CommandDefinition& command : command_table()) {
        if (command.name == name) {
            return run_command(f.services, command, CommandCall{std::string(name), args, f.window});
        }
    }
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("missing"));
}

// Vectors compare element by element, so the table and the admission access list must name the
// same commands in the same order, not just the same set.
TEST(Dispatch, TableMatchesTheAccessList) {
    std::vector<std::string_view> table;
    for (const CommandDefinition& command : command_table()) {
        table.push_back(command.name);
    }
    std::vector<std::string_view> admitted;
    for (const context::CommandAccess& row : context::access_list()) {
        admitted.push_back(row.command);
    }
    EXPECT_EQ(table, admitted);
}

// For each table entry, the slot kind must match `kReaderCommands`, and only `desktop_readers` may
// use the plain `claim` slot. Unbuilt commands answer `kNotAvailable` without touching the busy
// flag. With the slot held by someone else, only reader commands answer `kBusy`.
TEST(Dispatch, ReaderSlotAndUnbuiltCommands) {
    for (const CommandDefinition& command : command_table()) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        EXPECT_EQ(command.slot != ReaderSlot::none, kReaderCommands.count(name) == 1);
        EXPECT_EQ(command.slot == ReaderSlot::claim, name == "desktop_readers");

        test::CommandFixture f;
        // Puts the window on the workspace page so workspace-guarded commands get past their
        // window check and reach the slot logic.
        f.window->set_url(kWorkspaceUrl);
        if (!kBuilt.count(name)) {
            EXPECT_EQ(outcome(run_named(f, name, valid_arguments(name))), kNotAvailable);
            EXPECT_FALSE(f.desktop->reader_busy->load());
        }
        // With a reader operation running, only the reader commands are turned away.
        auto running = core::begin_reader_operation(*f.desktop);
        // Each iteration builds a fresh fixture, so the slot is free here. If taking it fails, the
        // busy expectation below would mean nothing, so the test stops.
        ASSERT_TRUE(running);
        const std::string busy_answer = outcome(run_named(f, name, valid_arguments(name)));
        // The streamed answer shows what a command actually said when its busy status is wrong.
        EXPECT_EQ(busy_answer == kBusy, kReaderCommands.count(name) == 1) << busy_answer;
    }
}

// Arguments are parsed before the slot or the generation is touched, so a bad argument leaves no
// trace and wins over a busy answer.
TEST(Dispatch, ArgumentErrorComesFirstAndTouchesNothing) {
    test::CommandFixture f;
    // Snapshot of the generation, to prove the failed call did not move it.
    const auto generation = f.desktop->workspace_generation->load();
    EXPECT_EQ(outcome(run_named(f, "desktop_identify", R"({"subjectType":"member"})")),
              "error:invalid args `action` for command `desktop_identify`: command "
              "desktop_identify missing required key action");
    EXPECT_FALSE(f.desktop->reader_busy->load());
    EXPECT_EQ(f.desktop->workspace_generation->load(), generation);

    // Even with the slot taken, a bad argument is what the page hears.
    auto running = core::begin_reader_operation(*f.desktop);
    // The finger is given as the string "1" rather than an integer, so the type check fails even
    // though the slot is taken.
    EXPECT_EQ(outcome(run_named(f, "desktop_enroll", R"({"finger":"1"})")),
              "error:invalid args `finger` for command `desktop_enroll`: invalid type: expected "
              "an integer from 0 to 255");
    // `desktop_open_external` is not a reader command, yet its missing `intent` key is still
    // reported in the same wording.
    EXPECT_EQ(outcome(run_named(f, "desktop_open_external", R"({"url":"https://a.example/"})")),
              "error:invalid args `intent` for command `desktop_open_external`: command "
              "desktop_open_external missing required key intent");
}

// A reader command of the test's own, to see what the frame holds around a body.
struct Observed {
    // The busy flag as the body sees it while it runs.
    bool slot_held = false;
    // The frame's captured workspace generation; stays empty unless the slot kind captures it.
    std::optional<std::uint64_t> generation;
};
// Kept global because `observe` is passed as a plain function pointer and its runner lambda
// captures nothing, so results can only come out through shared state.
Observed observed;
// Set per case, and reset at the end of the test so later code using `observe` does not throw.
bool throw_in_body = false;

// A parser that ignores its arguments and returns a runner which records the frame's state and
// then either returns JSON null or throws.
std::expected<Runner, std::string> observe(const Arguments&) {
    return Runner([](Frame& frame) -> CommandResult {
        observed.slot_held = frame.services.desktop->reader_busy->load();
        observed.generation = frame.workspace_generation;
        if (throw_in_body) {
            throw std::runtime_error("fault");
        }
        return json_null();
    });
}

// Four cases: `claim_and_generation` returning normally and throwing, then `claim` and `none`. The
// slot must be held inside the body exactly when the kind is not `none`. Generation 7 is recorded
// only for `claim_and_generation`. The busy flag must be clear after every run, including the one
// that unwinds through `run_command`.
TEST(Dispatch, SlotHeldForTheBodyAndFreedOnEveryWayOut) {
    const struct {
        ReaderSlot slot;
        bool throws;
    } cases[] = {{ReaderSlot::claim_and_generation, false},
                 {ReaderSlot::claim_and_generation, true},
                 {ReaderSlot::claim, false},
                 {ReaderSlot::none, false}};
    for (const auto& c : cases) {
        test::CommandFixture f;
        // A non-default generation, so a captured value can be told apart from a default.
        f.desktop->workspace_generation->store(7);
        // `observed` is global and outlives each case, so it is cleared before every run.
        observed = {};
        throw_in_body = c.throws;
        const CommandDefinition command{"desktop_test", c.slot, &observe};
        const CommandCall call{"desktop_test", "{}", f.window};
        if (c.throws) {
            // The body's exception must come out of `run_command` unchanged; the busy check below
            // then shows the slot was released during unwinding.
            EXPECT_THROW(run_command(f.services, command, call), std::runtime_error);
        } else {
            EXPECT_EQ(outcome(run_command(f.services, command, call)), "ok:null");
        }
        EXPECT_EQ(observed.slot_held, c.slot != ReaderSlot::none);
        EXPECT_EQ(observed.generation, c.slot == ReaderSlot::claim_and_generation
                                           ? std::optional<std::uint64_t>(7)
                                           : std::nullopt);
        EXPECT_FALSE(f.desktop->reader_busy->load());
    }
    throw_in_body = false;
}

// Collects answers from the runtime's threads.
struct Answers {
    // Guards `got` against reply callbacks running on runtime threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;

    // The returned callback captures `this`, so the `Answers` object must outlive every call it
    // hands out. Each result is stored already rendered by `outcome`.
    CommandReply reply() {
        return [this](CommandResult result) {
            std::lock_guard lock(mutex);
            got.push_back(outcome(result));
            changed.notify_all();
        };
    }
    // Waits at most 10 seconds. On timeout it returns whatever has arrived, so the test's
    // comparison fails rather than hangs. The copy is taken under the lock.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= count; });
        return got;
    }
};

// Only exact, lowercase, untrimmed names are handled. Case changes, a trailing space, a bare
// prefix, an empty name and a plugin-style name all return false, meaning not handled and no reply
// expected.
TEST(Dispatch, OnlyExactNamesAreHandled) {
    test::CommandFixture f;
    Answers answers;
    for (const std::string name : {"DESKTOP_STATUS", "desktop_status ", "Desktop_cancel",
                                   "desktop_", "", "plugin:app|version"}) {
        EXPECT_FALSE(dispatch_desktop_command(f.services, {name, "{}", f.window}, answers.reply()))
            << name;
    }
    // `desktop_status` is handled and answers through the reply. The fixture window is on its
    // start page, so the command's own guard answers `kOutsideWorkspace`.
    EXPECT_TRUE(
        dispatch_desktop_command(f.services, {"desktop_status", "{}", f.window}, answers.reply()));
    EXPECT_EQ(answers.wait_for(1), std::vector<std::string>{kOutsideWorkspace});
}

// `answer_page_call` admits a call using the window label and URL passed in, before anything is
// dispatched; the command's own guard later reads the fixture window. `desktop_status` is refused
// from the start page. `desktop_open_workspace` is admitted only from the "main" window on the
// start page. Names are matched with their case.
TEST(Dispatch, BridgeSeamAdmitsBeforeDispatch) {
    struct Case {
        std::string name;
        std::string window;
        std::string url;
        std::string answer;
    };
    const Case cases[] = {
        {"desktop_status", "main", kStartPageUrl,
         "error:Command desktop_status not allowed by ACL"},
        {"desktop_open_workspace", "main", kWorkspaceUrl,
         "error:Command desktop_open_workspace not allowed by ACL"},
        {"desktop_open_workspace", "other", kStartPageUrl,
         "error:Command desktop_open_workspace not allowed by ACL"},
        {"Desktop_Open_Workspace", "main", kStartPageUrl,
         "error:Command Desktop_Open_Workspace not allowed by ACL"},
        {"desktop_open_workspace", "main", kStartPageUrl, "ok:null"},
        // Admitted; the command's own window guard then sees the fixture's start page.
        {"desktop_status", "main", kWorkspaceUrl, kOutsideWorkspace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.window + " " + c.url);
        test::CommandFixture f;
        Answers answers;
        // The label and URL given here are what admission judges; `f.window` is what an admitted
        // command runs against.
        answer_page_call(f.services, c.name, "{}", c.window, c.url, f.window, answers.reply());
        EXPECT_EQ(answers.wait_for(1), std::vector<std::string>{c.answer});
        // A refused call reached no command: the window was not even asked for its URL.
        if (c.answer.find("not allowed by ACL") != std::string::npos) {
            EXPECT_TRUE(f.window->calls().empty());
        }
    }
}

}  // namespace
}  // namespace bv::commands
