#include "commands/session_commands.hpp"

#include <gtest/gtest.h>

#include "command_test_fixture.hpp"

namespace bv::commands {
namespace {

using test::kStartPageUrl;
using test::kWorkspaceUrl;
using test::outcome;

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
        std::optional<core::ReaderOperation> running;
        if (c.slot_taken) {
            running.emplace(*core::begin_reader_operation(*f.desktop));
        }
        const auto kept = core::capture_workspace_generation(*f.desktop);
        EXPECT_EQ(outcome(f.run(cancel)), c.answer);
        const bool stopped = c.answer == "ok:null";
        EXPECT_EQ(core::require_workspace_generation(*f.desktop, kept).has_value(), !stopped);
        EXPECT_EQ(f.desktop->cancel_generation->counter.load(), stopped ? 1u : 0u);
    }
}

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
