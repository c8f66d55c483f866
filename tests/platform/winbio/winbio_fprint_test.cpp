// The framework port over libfprint, against libfprint's virtual sensor with storage
// (winbio_fprint_port_fixture.hpp): listing, enrolling, identifying, deleting and cancelling.
// A host that fails is winbio_fprint_host_faults_test.cpp.
#include "platform/winbio/winbio_fprint.hpp"

#include <fprint.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "winbio_fprint_port_fixture.hpp"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;
using namespace test_fprint;

TEST_F(FprintPortTest, ListsTheSensorAsAPrivatePoolUnitWithAStableId) {
    EXPECT_EQ(fprint_unit_id(kDriver, 0), kVirtualUnit);
    EXPECT_EQ(fprint_unit_id(kDriver, 1), kVirtualUnit + 1);
    EXPECT_EQ(fprint_unit_id(kDriver, 255), 0u);
    EXPECT_TRUE(fprint_service_usable());

    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    ASSERT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kSOk);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(units[0].unit_id, kVirtualUnit);
    EXPECT_EQ(units[0].pool_type, kWinBioPoolPrivate);
    const std::u16string name(kDeviceName,
                              kDeviceName + std::char_traits<char>::length(kDeviceName));
    EXPECT_EQ(std::u16string(units[0].manufacturer), name);
    EXPECT_EQ(std::u16string(units[0].model), name);
    EXPECT_EQ(std::u16string(units[0].description), u"virtual_device_storage");
    EXPECT_EQ(std::u16string(units[0].serial_number), u"");
    int foreign = 0;
    EXPECT_EQ(api.free(&foreign), kEInvalidArg);
    EXPECT_EQ(api.free(units), kSOk);
    EXPECT_EQ(api.free(units), kEInvalidArg);
}

// One host serves listings and operations: a reader unplugged is gone from the next listing of
// the same host. (The virtual sensor comes back only with a new host; a USB reader plugged in
// again comes back to the running one: winbio_fprint_hotplug_beds.cpp.)
TEST_F(FprintPortTest, AReaderUnpluggedIsGoneFromTheNextListingOfTheSameHost) {
    const auto units = [&] {
        const auto listing = listed();
        EXPECT_TRUE(listing);
        return listing.value_or(std::vector<WinBioUnitId>{});
    };
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{kVirtualUnit});
    const int host = fprint_host_pid();
    EXPECT_EQ(identify({"UNPLUG"}).result, kFprintDeviceGone);
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{});
    EXPECT_EQ(fprint_host_pid(), host);
    end_host();
    EXPECT_EQ(units(), std::vector<WinBioUnitId>{kVirtualUnit});
}

TEST_F(FprintPortTest, EnrollsInTheSensorsStagesAndKeepsTheTemplateInItsOwnRecord) {
    const auto handle = open();
    const auto e = enroll(handle, 2, scans("alice", 5));
    EXPECT_EQ(e.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioMoreData, kWinBioMoreData,
                                                kWinBioMoreData, kSOk}));
    ASSERT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    EXPECT_EQ(e.identity.type, kWinBioIdTypeGuid);
    close(handle);

    const auto record = stored_database();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->templates.size(), 1u);
    const auto& made = record->templates[0];
    EXPECT_EQ(made.id, uuid_from_guid(e.identity.value.template_guid));
    EXPECT_EQ(made.finger, 2);
    // The print is libfprint's own: the framework's finger 2 is the right index finger there, and
    // the template id names it on the sensor.
    FpPrint* print = fp_print_deserialize(made.print.data(), made.print.size(), nullptr);
    ASSERT_NE(print, nullptr);
    EXPECT_EQ(fp_print_get_finger(print), FP_FINGER_RIGHT_INDEX);
    EXPECT_EQ(std::string(fp_print_get_username(print)), made.id.to_string());
    EXPECT_TRUE(fp_print_get_device_stored(print));
    g_object_unref(print);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    // Nothing of it is readable in the protected folder without the key.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".enc");
}

TEST_F(FprintPortTest, AFingerAlreadyEnrolledGetsTheExistingTemplateAfterOneTouch) {
    const Uuid alice = enrolled("alice");
    const auto handle = open();
    const auto again = enroll(handle, 3, scans("alice", 1));
    close(handle);
    EXPECT_EQ(again.captures, std::vector<HResult>{kSOk});
    ASSERT_EQ(again.commit, kSOk);
    EXPECT_EQ(again.is_new, kWinBioFalse);
    EXPECT_EQ(uuid_from_guid(again.identity.value.template_guid), alice);
    ASSERT_TRUE(stored_database());
    EXPECT_EQ(stored_database()->templates.size(), 1u);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
}

TEST_F(FprintPortTest, ANewFingerTakesTheTouchThenEveryStageWithinTheCaptureBudget) {
    (void)enrolled("alice");
    const auto handle = open();
    // Twenty stages, and one scan the sensor asks to repeat, after the duplicate check's touch.
    std::vector<std::string> commands{"SET_ENROLL_STAGES 20", "SCAN " + finger_id("bob"),
                                      "RETRY 0"};
    for (const auto& scan : scans("bob", 20))
        commands.push_back(scan);
    const auto e = enroll(handle, 4, commands);
    (void)tell("SET_ENROLL_STAGES 5");
    close(handle);
    ASSERT_EQ(e.captures.size(), static_cast<std::size_t>(kFprintCaptureBudget));
    for (std::size_t i = 0; i + 1 < e.captures.size(); ++i)
        EXPECT_EQ(e.captures[i], kWinBioMoreData) << i;
    EXPECT_EQ(e.captures.back(), kSOk);
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    ASSERT_TRUE(stored_database());
    EXPECT_EQ(stored_database()->templates.size(), 2u);
}

TEST_F(FprintPortTest, DeletingRemovesTheTemplateFromTheRecordAndTheSensor) {
    const Uuid alice = enrolled("alice");
    WinBioIdentity identity;
    identity.type = kWinBioIdTypeGuid;
    identity.value.template_guid = guid_from_uuid(alice);

    auto handle = open();
    EXPECT_EQ(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny), kSOk);
    close(handle);
    ASSERT_TRUE(stored_database());
    EXPECT_TRUE(stored_database()->templates.empty());
    EXPECT_TRUE(sensor_holds().empty());
    EXPECT_EQ(identify({"SCAN " + finger_id("alice")}).result, kWinBioNoMatch);

    // Deleted already: deleting it again succeeds, and changes nothing.
    handle = open();
    EXPECT_EQ(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny), kSOk);
    close(handle);
    ASSERT_TRUE(stored_database());
    EXPECT_TRUE(stored_database()->templates.empty());
}

// A sensor copy that templates of two databases name (one record copied from the other) stays
// until neither names it: deleting the template from one database keeps it for the other, which
// still identifies the finger, also when the print deleted is a copy passed over; deleting it from
// the other too takes it off the sensor. The port knows the databases it has used.
TEST_F(FprintPortTest, ASensorCopyTwoDatabasesNameStaysUntilBothDeleteIt) {
    struct Case {
        const char* name;
        bool passed_over;  // the copy's print ends every host that reads it
        bool copy_deleted_first;
    };
    for (const Case& c :
         {Case{"the same print in both", false, false}, Case{"a copy passed over", true, true}}) {
        const WinBioGuid original = guid_from_uuid(uuid_v4());
        const WinBioGuid copy = guid_from_uuid(uuid_v4());
        end_host();
        database = original;
        const std::string alice = std::string(c.name) + " alice";
        const Uuid alice_id = enrolled(alice);
        auto record = *stored_database();
        if (c.passed_over)
            record.templates[0].print = ends_the_host(record.templates[0].print);
        database = copy;
        save_database(record);
        if (c.passed_over) {
            for (int abort = 0; abort < kFaultsToSkip; ++abort)
                EXPECT_EQ(identify({}).result, kFprintHostEnded) << c.name << " " << abort;
            // A new host's virtual sensor starts empty, where a real one keeps its prints.
            database = original;
            EXPECT_EQ(identify(stored_scan(alice)).result, kSOk) << c.name;
        } else {
            const auto i = identify({"SCAN " + finger_id(alice)});
            EXPECT_EQ(i.result, kSOk) << c.name;
            EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice_id) << c.name;
        }
        const int host = fprint_host_pid();

        const WinBioGuid first = c.copy_deleted_first ? copy : original;
        const WinBioGuid second = c.copy_deleted_first ? original : copy;
        database = first;
        EXPECT_EQ(delete_template(alice_id), kSOk) << c.name;
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)}) << c.name;
        database = second;
        const auto i = identify({"SCAN " + finger_id(alice)});
        EXPECT_EQ(i.result, kSOk) << c.name;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice_id) << c.name;
        EXPECT_EQ(delete_template(alice_id), kSOk) << c.name;
        EXPECT_TRUE(sensor_holds().empty()) << c.name;
        EXPECT_EQ(fprint_host_pid(), host) << c.name;
    }
}

TEST_F(FprintPortTest, ACancelEndsAWaitingIdentificationPromptly) {
    const auto handle = open();
    auto running = start_identify(handle);
    (void)tell("");  // the device is open and the identification waits for a finger
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(api.cancel(handle), kSOk);
    EXPECT_EQ(settle(running, handle).result, kWinBioCanceled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    close(handle);
}

// An enrollment the caller never commits (a refused re-check) and one whose record cannot be
// saved both leave nothing on the sensor or in the record.
TEST_F(FprintPortTest, AnEnrollmentThatIsNotCommittedLeavesNothingBehind) {
    auto handle = open();
    const auto uncommitted = enroll(handle, 2, scans("alice", 5), false);
    EXPECT_EQ(uncommitted.captures.back(), kSOk);
    close(handle);
    EXPECT_TRUE(sensor_holds().empty());

    connect(core::StorageIo{.renameat = [](int, const char*, int, const char*) { return -1; }});
    handle = open();
    const auto unsaved = enroll(handle, 2, scans("bob", 5));
    EXPECT_EQ(unsaved.commit, kFprintStoreWrite);
    close(handle);
    connect(core::StorageIo{});
    EXPECT_TRUE(sensor_holds().empty());
    EXPECT_FALSE(stored_database());
}

// A cancel that lands while the device opens (the host's loop held meanwhile, as a slow reader
// holds it) answers cancelled and leaves the reader closed and usable, every time.
TEST_F(FprintPortTest, ACancelDuringTheOpenLeavesTheReaderUsable) {
    const Uuid alice = enrolled("alice");
    ::setenv("BV_TEST_HOST_HOLD_OPEN_MS", "100", 1);
    end_host();
    for (int round = 0; round < 20; ++round) {
        const auto handle = open();
        auto running = start_identify(handle);
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(api.cancel(handle), kSOk);
        EXPECT_EQ(settle(running, handle).result, kWinBioCanceled) << round;
        close(handle);
        const auto i = identify(stored_scan("alice"));
        ASSERT_EQ(i.result, kSOk) << round;
        EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
    }
    ::unsetenv("BV_TEST_HOST_HOLD_OPEN_MS");
    end_host();
}

// The enrollment's first touch (the duplicate check) asked again after a scan to retry, as a
// stage is.
TEST_F(FprintPortTest, AScanToRetryOnTheFirstTouchIsAskedAgain) {
    (void)enrolled("alice");
    const auto handle = open();
    std::vector<std::string> commands{"RETRY 1"};
    for (const auto& scan : scans("bob", 6))
        commands.push_back(scan);
    const auto e = enroll(handle, 4, commands);
    close(handle);
    EXPECT_EQ(e.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioMoreData, kWinBioMoreData,
                                                kWinBioMoreData, kWinBioMoreData, kSOk}));
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
}

TEST_F(FprintPortTest, WithoutItsMainLoopEveryCallAnswersAtOnce) {
    connect_fprint_port(FprintPortParts{});
    EXPECT_FALSE(fprint_service_usable());
    WinBioSessionHandle handle = 0;
    EXPECT_EQ(api.open_session(kWinBioTypeFingerprint, kWinBioPoolPrivate, kWinBioFlagDefault,
                               &kVirtualUnit, 1, &database, &handle),
              kFprintUnavailable);
    WinBioUnitSchema* units = nullptr;
    std::size_t count = 0;
    EXPECT_EQ(api.enum_biometric_units(kWinBioTypeFingerprint, &units, &count), kFprintUnavailable);
    EXPECT_EQ(count, 0u);
}

TEST_F(FprintPortTest, IdentifiesByTheSocketsScan) {
    const Uuid alice = enrolled("alice", 7);
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        HResult result;
    };
    const Case cases[] = {
        {"the enrolled finger", {"SCAN " + finger_id("alice")}, kSOk},
        {"another finger", {"SCAN " + finger_id("bob")}, kWinBioNoMatch},
        {"a scan to retry", {"RETRY 1"}, kWinBioBadCapture},
        {"a device failure", {"ERROR 0"}, kEFail},
        {"the sensor unplugged", {"UNPLUG"}, kFprintDeviceGone},
    };
    for (const auto& c : cases) {
        const auto i = identify(c.commands);
        EXPECT_EQ(i.result, c.result) << c.name;
        if (c.result == kSOk) {
            EXPECT_EQ(uuid_from_guid(i.identity.value.template_guid), alice);
            EXPECT_EQ(i.unit, kVirtualUnit);
            EXPECT_EQ(i.finger, 7);
        }
    }
    // Gone for this host: the next session fails at once rather than waiting. A new host finds
    // the sensor again.
    EXPECT_EQ(identify({}).result, kFprintDeviceGone);
    end_host();
    EXPECT_EQ(identify(stored_scan("alice")).result, kSOk);
    // A sensor that stops to cool down (libfprint's "too hot", error 0x101) asks for a retry later.
    EXPECT_EQ(identify({"ERROR " + std::to_string(FP_DEVICE_ERROR_TOO_HOT)}).result, kFprintTooHot);
}

// The window's own thread never waits for a reader: every call that would answers at once.
TEST_F(FprintPortTest, OnTheWindowsThreadNoCallWaits) {
    const auto handle = open();
    std::promise<std::vector<HResult>> answers;
    ASSERT_TRUE(main_loop()->post([&] {
        std::vector<HResult> got;
        WinBioUnitId unit = 0;
        WinBioIdentity identity;
        WinBioSubFactor finger = 0;
        std::uint32_t reject = 0;
        got.push_back(api.identify(handle, &unit, &identity, &finger, &reject));
        got.push_back(api.enroll_begin(handle, 2, kVirtualUnit));
        got.push_back(api.enroll_capture(handle, &reject));
        identity.type = kWinBioIdTypeGuid;
        got.push_back(api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny));
        answers.set_value(got);
    }));
    auto future = answers.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<HResult>{kFprintUnavailable, kSOk, kFprintUnavailable,
                                                  kFprintUnavailable}));
    close(handle);
}

// The unit list holds the readers this user can open, at most the framework's 256.
TEST(FprintUnitList, HoldsOpenableReadersUpToTheFrameworksLimit) {
    const auto devices = [](std::size_t count, bool openable) {
        std::vector<readerhost::Device> made;
        for (std::size_t i = 0; i < count; ++i)
            made.push_back({.unit = static_cast<std::uint32_t>(i + 1),
                            .driver = i % 2 ? "elan" : "synaptics",
                            .device_id = std::to_string(i),
                            .name = "Reader",
                            .identifies = true,
                            .openable = openable});
        return made;
    };
    struct Case {
        const char* name;
        std::vector<readerhost::Device> devices;
        std::size_t listed;
    };
    auto mixed = devices(4, true);
    mixed[1].openable = false;
    const Case cases[] = {
        {"none", {}, 0},
        {"300 readers", devices(300, true), 256},
        {"only root may open them", devices(3, false), 0},
        {"one of four closed to this user", mixed, 3},
    };
    for (const auto& c : cases) {
        const auto units = fprint_unit_schemas(c.devices);
        EXPECT_EQ(units.size(), c.listed) << c.name;
        for (const auto& unit : units) {
            if (c.devices.size() == 4) {
                EXPECT_NE(unit.unit_id, 2u) << "the reader closed to this user is not listed";
            }
        }
    }
}

}  // namespace
}  // namespace bv::platform
