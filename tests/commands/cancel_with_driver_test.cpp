// desktop_cancel with the biometric driver in the desktop's cancel port, as the program sets it
// up: a cancel releases an identification waiting for a finger, and a cancel the framework
// refuses is reported after both generations moved.
#include <gtest/gtest.h>

#include <future>

#include "command_test_fixture.hpp"
#include "commands/session_commands.hpp"
#include "peers/winbio_simulator.hpp"
#include "readers/wbf.hpp"
#include "winbio_script.hpp"

namespace bv::commands {
namespace {

using test::kWorkspaceUrl;
using test::outcome;

// The unit the script registers and the reader config names.
constexpr platform::WinBioUnitId kUnit = 7;
// config.database_id is derived from this GUID, so identification asks for the database the script
// added to the unit.
constexpr platform::WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

struct DriverFixture {
    DriverFixture() {
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabase);
        // The desktop's cancel port is the WBF driver on the simulator; its folder path does not
        // exist and the other parts are null.
        f.desktop = core::make_desktop(
            core::DesktopParts{nullptr, core::ProtectedFolder{"/nonexistent"},
                               readers::wbf_cancel_port(platform::winbio_simulator()), nullptr});
        // The services must carry this desktop in place of the fixture's default one.
        f.services.desktop = f.desktop;
        f.window->set_url(kWorkspaceUrl);
        config.device_id = *parse_uuid("55555555-5555-4555-8555-555555555555");
        config.branch_id = *parse_uuid("33333333-3333-4333-8333-333333333333");
        config.unit_id = kUnit;
        config.database_id = readers::uuid_from_guid(kDatabase);
    }

    test::WinBioScript script;
    test::CommandFixture f;
    records::ReaderConfig config;
};

TEST(CancelWithDriver, ReleasesAWaitingIdentification) {
    DriverFixture x;
    // Identification runs on another thread, where the script blocks it waiting for a finger.
    auto identified = std::async(std::launch::async, [&] {
        return readers::identify_wbf(platform::winbio_simulator(), x.config,
                                     x.f.desktop->wbf_session);
    });
    // Waiting until it blocks means the cancel reaches an identification in progress, not one
    // still starting.
    ASSERT_TRUE(x.script.wait_until_blocked());
    EXPECT_EQ(outcome(x.f.run(cancel)), "ok:null");
    EXPECT_EQ(identified.get().error(), "The fingerprint scan was cancelled.");
    // After one cancel each generation counter reads 1, and no session stays open.
    EXPECT_EQ(x.f.desktop->workspace_generation->load(), 1u);
    EXPECT_EQ(x.f.desktop->cancel_generation->counter.load(), 1u);
    EXPECT_EQ(x.script.open_sessions(), 0u);
}

TEST(CancelWithDriver, ARefusedCancelIsReportedAfterBothGenerationsMoved) {
    DriverFixture x;
    // An open session gives the driver's cancel something to act on.
    auto session =
        readers::open_wbf_session(platform::winbio_simulator(), x.config, x.f.desktop->wbf_session);
    ASSERT_TRUE(session);
    // The script makes the framework's cancel call fail with this HRESULT.
    x.script.force(test::winbio::Call::cancel, static_cast<platform::HResult>(0x80004005u));
    EXPECT_EQ(outcome(x.f.run(cancel)),
              "error:The installed reader driver could not complete this operation (0x80004005). "
              "Check its vendor driver/private-pool setup.");
    // Both generations still moved, although the driver refused the cancel and the command
    // reported an error.
    EXPECT_EQ(x.f.desktop->workspace_generation->load(), 1u);
    EXPECT_EQ(x.f.desktop->cancel_generation->counter.load(), 1u);
}

}  // namespace
}  // namespace bv::commands
