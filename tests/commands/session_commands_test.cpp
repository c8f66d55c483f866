/*
 * Tests the cancel and forget_session commands through the command fixture's window and desktop.
 * Each cancel case sets the window's label and address and may hold the reader operation slot. A
 * workspace generation captured before the run goes stale, and the cancel counter reaches 1,
 * exactly when the answer is "ok:null". For forget_session, four protected record files are
 * written into a signed-in desktop's folder. The command then runs under different session,
 * permission and storage conditions, and the test lists which files remain.
 */
#include "commands/session_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_test_fixture.hpp"
#include "core/storage.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"

namespace bv::commands {
namespace {

using test::kStartPageUrl;
using test::kWorkspaceUrl;
using test::outcome;

// Only the "main" window on the workspace address stops work. Another label, the start page or a
// timed-out address read is refused, and then both counters stay unchanged.
TEST(Cancel, StopsWorkOnlyFromTheWorkspace) {
    struct Case {
        std::string label;
        std::expected<std::string, core::WindowError> url;
        bool slot_taken;
        std::string answer;
    };
    const Case cases[] = {
        {"main", kWorkspaceUrl, false, "ok:null"},
        // A running reader operation is reached without waiting for its slot.
        {"main", kWorkspaceUrl, true, "ok:null"},
        {"main", kStartPageUrl, false,
         "error:Native readers are available only in the signed-in Brelvanta workspace."},
        {"other", kWorkspaceUrl, false,
         "error:Native readers are available only in the signed-in Brelvanta workspace."},
        {"main", std::unexpected(core::WindowError::timed_out), false,
         "error:Open the Brelvanta workspace first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        test::CommandFixture f;
        f.window->set_label(c.label);
        f.window->set_url(c.url);
        // The operation begun here stays held until the end of the iteration, so cancel runs while
        // the slot is taken and must still answer.
        std::optional<core::ReaderOperation> running;
        if (c.slot_taken) {
            running.emplace(*core::begin_reader_operation(*f.desktop));
        }
        // has_value() below stays true only while this generation is current, so it must turn
        // false after a stop.
        const auto kept = core::capture_workspace_generation(*f.desktop);
        EXPECT_EQ(outcome(f.run(cancel)), c.answer);
        const bool stopped = c.answer == "ok:null";
        EXPECT_EQ(core::require_workspace_generation(*f.desktop, kept).has_value(), !stopped);
        EXPECT_EQ(f.desktop->cancel_generation->counter.load(), stopped ? 1u : 0u);
    }
}

// The poisoned biometric session makes the answer an error, yet both counters read 1: the stop is
// counted even though the reader part fails.
TEST(Cancel, PoisonedBiometricSlotStillAdvancesBothCounters) {
    test::CommandFixture f;
    f.window->set_url(kWorkspaceUrl);
    f.desktop->wbf_session->poison();
    EXPECT_EQ(outcome(f.run(cancel)), "error:Reader unavailable.");
    EXPECT_EQ(f.desktop->workspace_generation->load(), 1u);
    EXPECT_EQ(f.desktop->cancel_generation->counter.load(), 1u);
}

}  // namespace
}  // namespace bv::commands

namespace bv::commands {
namespace {

constexpr const char* kOrg = "44444444-4444-4444-8444-444444444444";
constexpr const char* kStaff = "22222222-2222-4222-8222-222222222222";
constexpr const char* kSession = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherSession = "55555555-5555-4555-8555-555555555555";

nlohmann::json session_json(std::vector<std::string> permissions) {
    return test::session_json({.session_id = kSession,
                               .actor = kStaff,
                               .role = "staff",
                               .permissions = std::move(permissions),
                               .organization = kOrg});
}

// For example, key(kSession, "reader-options") gives "preference:" + org + ":" + staff + ":" +
// kSession + ":reader-options".
std::string key(const char* session, const char* cache_key) {
    return std::string("preference:") + kOrg + ":" + kStaff + ":" + session + ":" + cache_key;
}

TEST(ForgetSession, DeletesOnlyThisSessionsCacheRecords) {
    const std::string reader_options = key(kSession, "reader-options");
    const std::string view_preferences = key(kSession, "view-preferences");
    const std::string other_session = key(kOtherSession, "view-preferences");
    // This record is keyed by organization and staff only, with no session id, so forgetting a
    // session must leave it.
    const std::string queue = std::string("pending-attendance:") + kOrg + ":" + kStaff;

    struct Case {
        std::string name;
        std::vector<std::string> permissions;
        bool signed_in;
        bool storage_poisoned;
        bool first_undeletable;  // "reader-options" cannot be removed
        std::string answer;
        std::vector<std::string> left;  // records still on disk afterwards
    };
    const std::vector<std::string> all = {reader_options, view_preferences, other_session, queue};
    // Only a signed-in caller holding "attendance:write" removes anything, and then only
    // kSession's two records. Signing out or lacking the permission still answers "ok:null".
    const Case cases[] = {
        {"signed in", {"attendance:write"}, true, false, false, "ok:null", {other_session, queue}},
        {"signed out", {"attendance:write"}, false, false, false, "ok:null", all},
        {"without the permission", {"organization:write"}, true, false, false, "ok:null", all},
        {"storage poisoned",
         {"attendance:write"},
         true,
         true,
         false,
         "error:Protected storage is busy.",
         all},
        {"first deletion fails",
         {"attendance:write"},
         true,
         false,
         true,
         "error:Protected storage could not be cleared.",
         all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SignedInDesktop signed_in({.session = session_json(c.permissions)});
        const std::filesystem::path& folder = signed_in.folder;
        for (const std::string& record : all) {
            std::ofstream(core::protected_record_path(folder, record)) << "sealed";
        }
        // A non-empty directory at the record's path makes its removal fail. The expected list
        // shows view-preferences is then kept as well.
        if (c.first_undeletable) {
            const auto path = core::protected_record_path(folder, reader_options);
            std::filesystem::remove(path);
            std::filesystem::create_directories(path / "held");
        }

        test::CommandFixture f;
        f.use(signed_in);
        if (c.storage_poisoned) {
            // Poisoning the folder lock gives the busy answer before any file is removed.
            f.desktop->protected_folder.poison();
        }
        if (!c.signed_in) {
            // Clearing the window's cookies signs the caller out.
            f.window->set_cookies(std::vector<core::Cookie>{});
        }

        EXPECT_EQ(outcome(f.run(forget_session)), c.answer);
        // The workspace generation reads 1 after every case, refusals and failures included.
        EXPECT_EQ(f.desktop->workspace_generation->load(), 1u);
        // Built in the order of `all`, so it compares directly with each case's expected list.
        std::vector<std::string> left;
        for (const std::string& record : all) {
            if (std::filesystem::exists(core::protected_record_path(folder, record))) {
                left.push_back(record);
            }
        }
        EXPECT_EQ(left, c.left);
    }
}

}  // namespace
}  // namespace bv::commands
