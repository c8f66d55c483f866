/*
 * Exercises the WinBio simulator through the function table it returns, with a test::WinBioScript
 * that registers units, databases and templates and then counts sessions, reports blocked calls
 * and delivers touches. SetUp gives private-pool unit 7 and system-pool unit 8 the same database,
 * so open() is the one valid session and each failing case differs from it. The tests cover
 * argument checks, handles after close, and a cancel that comes before any operation waits.
 */
#include "peers/winbio_simulator.hpp"

#include <gtest/gtest.h>

#include <future>

#include "winbio_script.hpp"

namespace bv::platform {
namespace {

using test::winbio::Call;
using test::winbio::Touch;

constexpr WinBioUnitId kUnit = 7;
constexpr WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// Differs from kDatabase only in its last byte and is registered for no unit, so a session naming
// it is refused.
constexpr WinBioGuid kOtherDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00}};

class WinBioSimulatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        script.add_unit(test::make_unit(kUnit, kWinBioPoolPrivate, u"V", u"M", u"D"));
        // Unit 8 is in the system pool, so a private-pool session or an enrollment on it is
        // refused.
        script.add_unit(test::make_unit(8, kWinBioPoolSystem, u"V", u"M", u"D"));
        script.add_database(kUnit, kDatabase);
        script.add_database(8, kDatabase);
    }

    HResult open(WinBioSessionHandle* handle) {
        return api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                                &kUnit, 1, &kDatabase, handle);
    }

    const WinBioApi& api = winbio_simulator();
    test::WinBioScript script;
};

TEST_F(WinBioSimulatorTest, OpenSessionChecksEveryArgument) {
    const WinBioUnitId system_unit = 8;
    const WinBioUnitId two_units[2] = {kUnit, 8};
    WinBioSessionHandle handle = 0;
    struct Case {
        const char* name;
        std::uint32_t factor, pool, flags;
        const WinBioUnitId* units;
        std::size_t count;
        const WinBioGuid* database;
        WinBioSessionHandle* out;
    };
    const Case cases[] = {
        {"factor", 4, kWinBioPoolPrivate, 0, &kUnit, 1, &kDatabase, &handle},
        {"pool", 8, kWinBioPoolSystem, 0, &kUnit, 1, &kDatabase, &handle},
        {"flags", 8, kWinBioPoolPrivate, 1, &kUnit, 1, &kDatabase, &handle},
        {"no units", 8, kWinBioPoolPrivate, 0, nullptr, 1, &kDatabase, &handle},
        {"two units", 8, kWinBioPoolPrivate, 0, two_units, 2, &kDatabase, &handle},
        {"no database", 8, kWinBioPoolPrivate, 0, &kUnit, 1, nullptr, &handle},
        {"unknown database", 8, kWinBioPoolPrivate, 0, &kUnit, 1, &kOtherDatabase, &handle},
        {"system pool unit", 8, kWinBioPoolPrivate, 0, &system_unit, 1, &kDatabase, &handle},
        {"no handle out", 8, kWinBioPoolPrivate, 0, &kUnit, 1, &kDatabase, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api.open_session(c.factor, c.pool, c.flags, c.units, c.count, c.database, c.out),
                  kEInvalidArg)
            << c.name;
    }
    // None of the refused calls leaves a session behind; only the valid open() makes the count
    // one.
    EXPECT_EQ(script.open_sessions(), 0u);
    EXPECT_EQ(open(&handle), kSOk);
    EXPECT_EQ(script.open_sessions(), 1u);
}

TEST_F(WinBioSimulatorTest, ClosedHandleAndBadEnrollArguments) {
    WinBioSessionHandle handle = 0;
    ASSERT_EQ(open(&handle), kSOk);
    // Sub-factors 0 and 11 are refused while 1 is accepted for unit 7, since after close it fails
    // only with kEHandle.
    EXPECT_EQ(api.enroll_begin(handle, 0, kUnit), kEInvalidArg);
    EXPECT_EQ(api.enroll_begin(handle, 11, kUnit), kEInvalidArg);
    EXPECT_EQ(api.enroll_begin(handle, 1, 8), kEInvalidArg);
    WinBioIdentity identity;
    identity.type = kWinBioIdTypeGuid;
    EXPECT_EQ(api.delete_template(handle, kUnit, &identity, 1), kEInvalidArg);
    // After close every call fails with kEHandle, a second close included.
    EXPECT_EQ(api.close_session(handle), kSOk);
    std::uint32_t reject = 0;
    EXPECT_EQ(api.enroll_begin(handle, 1, kUnit), kEHandle);
    EXPECT_EQ(api.enroll_capture(handle, &reject), kEHandle);
    EXPECT_EQ(api.cancel(handle), kEHandle);
    EXPECT_EQ(api.close_session(handle), kEHandle);
}

TEST_F(WinBioSimulatorTest, ACancelWithNothingWaitingIsLost) {
    WinBioSessionHandle handle = 0;
    ASSERT_EQ(open(&handle), kSOk);
    script.add_template(kUnit, kDatabase, kOtherDatabase, "thumb");
    // Returns kSOk although nothing is running, and is not remembered: the identify started
    // afterwards still ends with kSOk.
    EXPECT_EQ(api.cancel(handle), kSOk);
    auto identified = std::async(std::launch::async, [&] {
        WinBioUnitId unit = 0;
        WinBioIdentity identity;
        WinBioSubFactor sub = 0;
        std::uint32_t reject = 0;
        return api.identify(handle, &unit, &identity, &sub, &reject);
    });
    // The touch must reach an identify that already waits, or the test would not show the cancel
    // was dropped.
    ASSERT_TRUE(script.wait_until_blocked());
    script.touch(Touch{.finger = "thumb"});
    EXPECT_EQ(identified.get(), kSOk);
}

}  // namespace
}  // namespace bv::platform
