/*
 * Tests the reader detection code against a scripted device inventory and a scripted biometric
 * framework. They check what each step reports and that every device set, service handle and unit
 * array opened along the way is released again. The Detection fixture builds the ports for
 * detect_readers from three parts: the inventory simulator, a framework table whose unit
 * enumeration can run a hook, and a SecuGen listing lambda that returns a canned result. One
 * shared generation counter and a cancel token taken at value 5 let any hook cancel a run by
 * advancing the counter. The tests move from single pieces (driver state, service state, property
 * reads, the inventory walk) to whole detections serialized as JSON.
 */
#include "readers/reader_detection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_inventory_script.hpp"
#include "peers/device_inventory_simulator.hpp"
#include "peers/winbio_simulator.hpp"
#include "winbio_script.hpp"

namespace bv::readers {
namespace {

using platform::kDnHasProblem;
using platform::kDnStarted;
using records::ReaderDescription;
using test::inventory::Device;
using test::inventory::NodeStatus;
using test::inventory::State;

const platform::DeviceInventoryApi& inventory_api() {
    return platform::device_inventory_simulator();
}

// The biometric table with a hook inside the unit enumeration.
std::function<void()> g_units_hook;
// Runs the test's hook first, so a test can cancel exactly as units are listed, then forwards to
// the simulator unchanged. The table entry is assigned this free function, so the hook has to live
// outside it in the global g_units_hook.
platform::HResult hooked_enum_units(std::uint32_t factor, platform::WinBioUnitSchema** units,
                                    std::size_t* count) {
    if (g_units_hook) {
        g_units_hook();
    }
    return platform::winbio_simulator().enum_biometric_units(factor, units, count);
}
const platform::WinBioApi& hooked_winbio() {
    // Built once, on first use, as a copy of the simulator table with only the unit enumeration
    // swapped. Every later call returns the same table, so tests change behaviour by setting
    // g_units_hook rather than by rebuilding the table.
    static const platform::WinBioApi api = [] {
        platform::WinBioApi copy = platform::winbio_simulator();
        copy.enum_biometric_units = hooked_enum_units;
        return copy;
    }();
    return api;
}

// A canned SecuGen listing entry whose id and description follow the index, so index 1 yields the
// description "USB index 1" checked below; private pool is always false.
ReaderDescription secugen_device(std::uint32_t index) {
    return {index,         "SecuGen", "FDx USB reader", "USB index " + std::to_string(index),
            "secugen-fdx", false};
}

class Detection : public ::testing::Test {
  public:
    void TearDown() override {
        // Cleared first, so a hook from this test, which captures the fixture by reference, cannot
        // run in a later test.
        g_units_hook = nullptr;
        // Nothing was asked with a wrong size, level or name, and everything opened was released.
        EXPECT_TRUE(inventory.refusals().empty());
        EXPECT_TRUE(inventory.sets_balanced());
        EXPECT_TRUE(inventory.handles_balanced());
        EXPECT_TRUE(winbio.arrays_balanced());
    }

    // Moving the shared counter past 5 makes cancel stale, and the detection's checkpoints read
    // that as a cancel.
    void advance() { generation->fetch_add(1); }

    // The ports are rebuilt on every call so the current secugen_result and secugen_hook are used.
    // The listing lambda counts its calls and runs the hook. It then checks the cancel itself,
    // answering Cancelled once the generation has moved and the canned result otherwise.
    std::expected<DetectionReport, std::string> detect() {
        DetectionPorts ports{
            inventory_api(), hooked_winbio(), [this](const DetectionCancel& c) {
                ++secugen_calls;
                if (secugen_hook) {
                    secugen_hook();
                }
                if (!check_detection_continues(c)) {
                    return SecugenListingResult(std::unexpected(SecugenListingFailure::Cancelled));
                }
                return secugen_result;
            }};
        return detect_readers(ports, cancel);
    }

    test::DeviceInventoryScript inventory;
    test::WinBioScript winbio;
    // The counter starts at 5 and cancel expects 5, so a detection runs normally until advance()
    // moves the counter to 6.
    std::shared_ptr<core::Counter> generation = std::make_shared<core::Counter>(5);
    DetectionCancel cancel{generation, 5};
    // By default the SecuGen listing succeeds with no reader found.
    SecugenListingResult secugen_result{std::vector<ReaderDescription>{}};
    std::function<void()> secugen_hook;
    int secugen_calls = 0;
};

// One member enumerated from a fresh set, its driver state read, the set destroyed.
DriverState driver_state_of_first() {
    const auto& api = inventory_api();
    const auto set = api.get_class_devs(&platform::kDevClassBiometric, nullptr, nullptr,
                                        platform::kDigcfPresent);
    platform::SpDevInfoData device;
    device.cb_size = sizeof device;
    // EXPECT rather than ASSERT, because Google Test's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_NE(api.enum_device_info(set, 0, &device), 0);
    const DriverState state = driver_state_of(api, set, device);
    api.destroy_device_info_list(set);
    return state;
}

// Each case scripts one device, varying its node status and whether it has a driver key. A problem
// flag with code 1, 18 or 28 reads as missing even with a key, and another code reads as problem.
// A started node reads as installed with a key and missing without one. A node with neither flag,
// or a failed status query, reads as unknown.
TEST_F(Detection, DriverStateFromNodeStatusAndDriverKey) {
    struct Case {
        std::string label;
        std::optional<NodeStatus> node;
        bool driver_key;
        DriverState state;
    };
    const std::vector<Case> cases = {
        {"not configured", NodeStatus{kDnHasProblem, 1}, true, DriverState::missing},
        {"reinstall", NodeStatus{kDnHasProblem, 18}, true, DriverState::missing},
        {"failed install", NodeStatus{kDnHasProblem | kDnStarted, 28}, true, DriverState::missing},
        {"another problem", NodeStatus{kDnHasProblem, 10}, false, DriverState::problem},
        {"started, no driver key", NodeStatus{kDnStarted, 0}, false, DriverState::missing},
        {"started", NodeStatus{kDnStarted, 0}, true, DriverState::installed},
        {"not started", NodeStatus{0, 0}, true, DriverState::unknown},
        {"query failed", std::nullopt, false, DriverState::unknown},
    };
    for (const auto& c : cases) {
        // A fresh script for each case, so each enumeration sees only the one device added below.
        test::DeviceInventoryScript fresh;
        Device device = test::make_device(u"Acme");
        device.node = c.node;
        if (!c.driver_key) {
            device.registry.erase(platform::kSpdrpDriver);
        }
        fresh.add_device(device);
        EXPECT_EQ(driver_state_of_first(), c.state) << c.label;
    }
    // A driver key of another type counts as none.
    test::DeviceInventoryScript fresh;
    Device device = test::make_device(u"Acme");
    device.registry[platform::kSpdrpDriver] = test::wide_value(u"x", platform::kRegMultiSz);
    fresh.add_device(device);
    EXPECT_EQ(driver_state_of_first(), DriverState::missing);
}

// The expected handle count shows how far the query got: a refused manager opens none, a missing
// service opens only the manager, and anything reaching the status query opens both. Only the
// running state maps to running; every pending state and paused map to stopped.
TEST_F(Detection, ServiceStateClosesEveryHandleItOpened) {
    struct Case {
        std::string label;
        std::function<void(State&)> setup;
        ServiceState state;
        std::size_t handles;
    };
    const auto installed = [](std::uint32_t current) {
        return [current](State& s) {
            s.service.installed = true;
            s.service.current_state = current;
        };
    };
    const std::vector<Case> cases = {
        {"manager refused", [](State& s) { s.service.manager_opens = false; },
         ServiceState::unavailable, 0},
        {"service missing", [](State&) {}, ServiceState::unavailable, 1},
        {"query failed",
         [](State& s) {
             s.service.installed = true;
             s.service.query_fails = true;
         },
         ServiceState::unavailable, 2},
        {"running", installed(platform::kServiceRunning), ServiceState::running, 2},
        {"stopped", installed(platform::kServiceStopped), ServiceState::stopped, 2},
        {"start pending", installed(platform::kServiceStartPending), ServiceState::stopped, 2},
        {"stop pending", installed(platform::kServiceStopPending), ServiceState::stopped, 2},
        {"continue pending", installed(platform::kServiceContinuePending), ServiceState::stopped,
         2},
        {"pause pending", installed(platform::kServicePausePending), ServiceState::stopped, 2},
        {"paused", installed(platform::kServicePaused), ServiceState::stopped, 2},
    };
    for (const auto& c : cases) {
        test::DeviceInventoryScript fresh;
        fresh.edit(c.setup);
        EXPECT_EQ(query_biometric_service(inventory_api()), c.state) << c.label;
        EXPECT_EQ(fresh.handles_opened(), c.handles) << c.label;
        EXPECT_TRUE(fresh.handles_balanced()) << c.label;
        EXPECT_TRUE(fresh.refusals().empty()) << c.label;
    }
}

// Reads the manufacturer registry property. 511 UTF-16 units plus a terminator fill 1,024 bytes
// and are returned, while one unit more (1,026 bytes) is refused. A non-string type, a failing
// read, an odd byte count such as the three raw bytes, and an empty value are refused too.
TEST_F(Detection, PropertyReadsHonourTheBufferAndTheType) {
    using test::inventory::Value;
    struct Case {
        std::string label;
        Value value;
        std::optional<std::string> text;
    };
    const std::u16string fills(511, u'8');
    Value failing = test::wide_value(u"Acme");
    failing.error = platform::kErrorInvalidData;
    const std::vector<Case> cases = {
        {"1,024 bytes", test::wide_value(fills), std::string(511, '8')},
        {"1,026 bytes", test::wide_value(fills + u'8'), std::nullopt},
        {"another type", test::wide_value(u"Acme", platform::kRegMultiSz), std::nullopt},
        {"a failing read", failing, std::nullopt},
        {"odd byte count", test::raw_value({'A', 0, 0}, platform::kRegSz), std::nullopt},
        {"no value bytes", test::raw_value({}, platform::kRegSz), std::nullopt},
    };
    const auto& api = inventory_api();
    for (const auto& c : cases) {
        test::DeviceInventoryScript fresh;
        Device device = test::make_device(std::nullopt);
        device.registry[platform::kSpdrpMfg] = c.value;
        fresh.add_device(device);
        const auto set = api.get_class_devs(&platform::kDevClassBiometric, nullptr, nullptr,
                                            platform::kDigcfPresent);
        platform::SpDevInfoData data;
        data.cb_size = sizeof data;
        // ASSERT ends the test before any property read if the set yields no member.
        ASSERT_NE(api.enum_device_info(set, 0, &data), 0);
        EXPECT_EQ(read_registry_string_property(api, set, data, platform::kSpdrpMfg), c.text)
            << c.label;
        // Nothing is there under the device property of the same role.
        EXPECT_EQ(read_device_string_property(api, set, data, platform::kDevPropDriverProvider),
                  std::nullopt);
        api.destroy_device_info_list(set);
    }
}

// One device with distinct manufacturer, provider and version strings. The expected item pins
// which input ends up in each field, so reading a property from the wrong key changes the name,
// manufacturer or provider.
TEST_F(Detection, WalkReadsEachPropertyFromItsOwnKey) {
    inventory.add_device(
        test::make_device(u"Acme Sensors", u"Synaptics Incorporated", u"6.0.26.1"));
    const auto walked = inventory_biometric_devices(inventory_api(), cancel);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->status, DetectionStatus::ready);
    ASSERT_EQ(walked->hardware.size(), 1u);
    EXPECT_EQ(walked->hardware[0],
              (HardwareItem{"Synaptics biometric device", "Synaptics", "Synaptics", "6.0.26.1",
                            DriverState::installed, std::nullopt}));
}

TEST_F(Detection, WalkEndingsDestroyTheSetOnEveryPath) {
    struct Case {
        std::string label;
        std::function<void(State&)> setup;
        DetectionStatus status;
        std::size_t items;
        std::size_t sets;
    };
    // devices(biometric, others_first) adds the devices of another class first, so skipped members
    // take the lowest indexes. dev_inst runs from 1 so each member is distinct.
    const auto devices = [](std::size_t biometric, std::size_t others_first) {
        return [=](State& s) {
            for (std::size_t i = 0; i < others_first + biometric; ++i) {
                Device device = test::make_device(u"Goodix");
                if (i < others_first) {
                    device.class_guid = platform::DeviceGuid{0x4d36e96f, 0xe325, 0x11ce, {}};
                }
                device.dev_inst = static_cast<std::uint32_t>(i + 1);
                s.devices.push_back(std::move(device));
            }
        };
    };
    // 63 items leave the walk ready, while reaching 64 marks it incomplete whether or not more
    // remain, and 70 devices still yield 64. Members of another class are skipped without counting
    // toward that cap. An invalid set fails without creating a set, while every other case creates
    // exactly one.
    const std::vector<Case> cases = {
        {"invalid set", [](State& s) { s.class_devs_open = false; }, DetectionStatus::failed, 0, 0},
        {"empty", devices(0, 0), DetectionStatus::ready, 0, 1},
        {"63 devices", devices(63, 0), DetectionStatus::ready, 63, 1},
        {"64 devices", devices(64, 0), DetectionStatus::incomplete, 64, 1},
        {"70 devices", devices(70, 0), DetectionStatus::incomplete, 64, 1},
        {"skipped members do not count", devices(63, 10), DetectionStatus::ready, 63, 1},
        {"another error",
         [&](State& s) {
             devices(5, 0)(s);
             // An enumeration error at index 2 of five devices keeps the two items already read
             // and marks the walk incomplete.
             s.enum_failure = {{2, platform::kErrorInvalidParameter}};
         },
         DetectionStatus::incomplete, 2, 1},
        {"4,096 indexes", devices(1, 4096), DetectionStatus::incomplete, 0, 1},
        // The 4,096th index ends the walk even when the set has nothing left.
        {"4,095 skipped, one found", devices(1, 4095), DetectionStatus::incomplete, 1, 1},
        {"4,094 skipped, one found", devices(1, 4094), DetectionStatus::ready, 1, 1},
    };
    // With 4,096 skipped members, the one biometric device sits at index 4,096 and is never
    // reached. With 4,094 skipped, it sits at index 4,094, and index 4,095 ends the list normally,
    // so the walk is ready.
    for (const auto& c : cases) {
        test::DeviceInventoryScript fresh;
        fresh.edit(c.setup);
        const auto walked = inventory_biometric_devices(inventory_api(), cancel);
        ASSERT_TRUE(walked) << c.label;
        EXPECT_EQ(walked->status, c.status) << c.label;
        EXPECT_EQ(walked->hardware.size(), c.items) << c.label;
        EXPECT_EQ(fresh.sets_created(), c.sets) << c.label;
        EXPECT_TRUE(fresh.sets_balanced()) << c.label;
        EXPECT_TRUE(fresh.refusals().empty()) << c.label;
    }
}

TEST_F(Detection, SkippedMembersAreNotExaminedAndTheWalkStopsAt64) {
    // Members 0 and 2 belong to another class, leaving 64 biometric devices among 66, so the 64th
    // examined device is the last member.
    for (int i = 0; i < 66; ++i) {
        Device device = test::make_device(u"Goodix", u"Goodix", u"1.0");
        if (i % 2 == 0 && i < 4) {
            device.class_guid = platform::DeviceGuid{0x4d36e96f, 0xe325, 0x11ce, {}};
        }
        inventory.add_device(device);
    }
    const auto walked = inventory_biometric_devices(inventory_api(), cancel);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->status, DetectionStatus::incomplete);
    EXPECT_EQ(walked->hardware.size(), 64u);
    // Members 0 to 65 listed, the two skipped ones read for their manufacturer only.
    EXPECT_EQ(inventory.count("EnumDeviceInfo"), 66u);
    // Node status is read only for the 64 examined members, while all 66 are enumerated; the
    // property count pins 128 device-property reads in all.
    EXPECT_EQ(inventory.count("GetDevNodeStatus"), 64u);
    EXPECT_EQ(inventory.count("GetDeviceProperty"), 128u);
}

TEST_F(Detection, CancellationAtEachCheckpointEndsWithTheSentence) {
    struct Case {
        std::string label;
        std::function<void(Detection&)> arm;
        // The step that must not have run after the cancel.
        std::string absent_inventory_call;
        bool units_listed;
        bool secugen_called;
    };
    // The cases move the cancel from before the inventory starts, through devices 0 and 2, the end
    // of the list, the service query and the unit enumeration, to inside the SecuGen listing. The
    // later the cancel, the more of the framework and SecuGen calls must have happened.
    const std::vector<Case> cases = {
        {"before the start", [](Detection& d) { d.advance(); }, "GetClassDevs", false, false},
        {"at device 0", [](Detection& d) { d.inventory.on_device(0, [&d] { d.advance(); }); },
         "EnumDeviceInfo 1", false, false},
        {"at device 2", [](Detection& d) { d.inventory.on_device(2, [&d] { d.advance(); }); },
         "EnumDeviceInfo 3", false, false},
        {"at the end of the list",
         [](Detection& d) { d.inventory.on_device(3, [&d] { d.advance(); }); }, "", false, false},
        {"at the service query",
         [](Detection& d) { d.inventory.on_service_query([&d] { d.advance(); }); }, "", false,
         false},
        {"at the unit enumeration", [](Detection& d) { g_units_hook = [&d] { d.advance(); }; }, "",
         true, false},
        {"inside the SecuGen listing", [](Detection& d) { d.secugen_hook = [&d] { d.advance(); }; },
         "", true, true},
    };
    for (const auto& c : cases) {
        test::DeviceInventoryScript fresh;
        // Three devices, so "at device 2" cancels on the last one and device 3 is the end-of-list
        // probe.
        for (int i = 0; i < 3; ++i) {
            fresh.add_device(test::make_device(u"SecuGen"));
        }
        fresh.service_running();
        winbio.clear_calls();
        g_units_hook = nullptr;
        secugen_hook = nullptr;
        secugen_calls = 0;
        // A previous case left the counter at 6; resetting it to 5 makes the fixture's same cancel
        // token valid again.
        generation->store(5);
        c.arm(*this);
        const auto detected = detect();
        ASSERT_FALSE(detected) << c.label;
        EXPECT_EQ(detected.error(), kDetectionCancelledSentence) << c.label;
        // An empty name means there is no inventory call to check for this case.
        if (!c.absent_inventory_call.empty()) {
            const auto calls = fresh.calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), c.absent_inventory_call), 0)
                << c.label;
        }
        // The framework logs its one unit enumeration only when the cancel fell at or after that
        // step.
        EXPECT_EQ(winbio.call_names().size(), c.units_listed ? 1u : 0u) << c.label;
        EXPECT_EQ(secugen_calls, c.secugen_called ? 1 : 0) << c.label;
        EXPECT_TRUE(fresh.sets_balanced()) << c.label;
        EXPECT_TRUE(fresh.handles_balanced()) << c.label;
    }
}

TEST_F(Detection, ACancelledListingIsACancelledDetectionNeverAFailedCheck) {
    // The listing reports a cancel even though this detection's generation stands still.
    secugen_result = std::unexpected(SecugenListingFailure::Cancelled);
    const auto detected = detect();
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error(), kDetectionCancelledSentence);
}

TEST_F(Detection, ReportOfAComputerWithBothKindsOfReader) {
    inventory.add_device(test::make_device(u"SecuGen Corporation", u"SecuGen Corp.", u"3.8.1.0"));
    // A manufacturer with quotes and a backslash, no driver provider and a problem node. The JSON
    // below shows it reported as "Biometric device" from "Unidentified manufacturer" with provider
    // "Not reported", version null and state problem.
    Device broken = test::make_device(u"ACME \"Sensors\" \\ Ltd", std::nullopt, u"1.0-beta");
    broken.node = NodeStatus{kDnHasProblem, 31};
    inventory.add_device(broken);
    inventory.service_running();
    // The system-pool unit 1 appears in no reader entry. The private unit 7 is offered with a
    // generic model and the description "Windows unit 7" instead of its own strings.
    winbio.add_unit(test::make_unit(1, platform::kWinBioPoolSystem, u"Synaptics", u"Model S",
                                    u"Sign-in sensor"));
    winbio.add_unit(test::make_unit(7, platform::kWinBioPoolPrivate, u"Goodix Ltd. SN 4711",
                                    u"Model G", u"Gym sensor"));
    secugen_result = std::vector<ReaderDescription>{secugen_device(0)};

    const auto detected = detect();
    ASSERT_TRUE(detected) << detected.error();
    // Hardware keeps inventory order. In checks and readers, the framework entry comes before the
    // SecuGen entry.
    EXPECT_EQ(
        serialize_detection_report(*detected),
        R"({"version":1,"platform":"windows","inventory":"ready","biometricService":"running",)"
        R"("hardware":[{"name":"SecuGen biometric device","manufacturer":"SecuGen",)"
        R"("driverProvider":"SecuGen","driverVersion":"3.8.1.0","driverState":"installed",)"
        R"("adapterHint":"secugen-fdx"},{"name":"Biometric device",)"
        R"("manufacturer":"Unidentified manufacturer","driverProvider":"Not reported",)"
        R"("driverVersion":null,"driverState":"problem","adapterHint":null}],)"
        R"("checks":[{"adapter":"windows-wbf-private","state":"ready"},)"
        R"({"adapter":"secugen-fdx","state":"ready"}],)"
        R"("readers":[{"id":7,"manufacturer":"Goodix","model":"Private-pool fingerprint reader",)"
        R"("description":"Windows unit 7","adapter":"windows-wbf-private","privatePool":true},)"
        R"({"id":0,"manufacturer":"SecuGen","model":"FDx USB reader","description":"USB index 0",)"
        R"("adapter":"secugen-fdx","privatePool":false}]})");
}

TEST_F(Detection, AStoppedServiceListsNoUnitsButStillTheSecugenReaders) {
    // The service exists but is stopped, so the unit added below must never be enumerated.
    inventory.service_running(platform::kServiceStopped);
    winbio.add_unit(test::make_unit(7, platform::kWinBioPoolPrivate, u"Goodix", u"M", u"D"));
    secugen_result = std::vector<ReaderDescription>{secugen_device(0), secugen_device(1)};

    const auto detected = detect();
    ASSERT_TRUE(detected);
    EXPECT_TRUE(winbio.call_names().empty());
    EXPECT_EQ(detected->biometric_service, ServiceState::stopped);
    // The Windows check reports service_stopped while the SecuGen check stays ready with both
    // listed readers.
    EXPECT_EQ(detected->checks,
              (std::vector<AdapterCheck>{{"windows-wbf-private", DetectionStatus::service_stopped},
                                         {"secugen-fdx", DetectionStatus::ready}}));
    ASSERT_EQ(detected->readers.size(), 2u);
    EXPECT_EQ(detected->readers[1].description, "USB index 1");
}

// A reader this user cannot open: its node has a problem (as the udev inventory reports a node
// only root may write to), and the framework lists no unit for it. Neither check says "ready" and
// no reader is offered.
TEST_F(Detection, AReaderThatCannotBeOpenedIsADriverProblem) {
    Device locked = test::make_device(u"ELAN Microelectronics Corp.", u"libfprint", u"1.94.5");
    locked.node = NodeStatus{kDnHasProblem, platform::kCmProbFailedStart};
    inventory.add_device(locked);
    inventory.service_running();
    const auto detected = detect();
    ASSERT_TRUE(detected) << detected.error();
    EXPECT_EQ(detected->inventory, DetectionStatus::ready);
    ASSERT_EQ(detected->hardware.size(), 1u);
    EXPECT_EQ(detected->hardware[0].driver_state, DriverState::problem);
    // With a problem device and no framework units, the Windows check reports driver_problem, and
    // the empty SecuGen listing gives not_detected.
    EXPECT_EQ(detected->checks,
              (std::vector<AdapterCheck>{{"windows-wbf-private", DetectionStatus::driver_problem},
                                         {"secugen-fdx", DetectionStatus::not_detected}}));
    EXPECT_TRUE(detected->readers.empty());
}

TEST_F(Detection, OnlySystemPoolUnitsListNoWindowsReader) {
    inventory.service_running();
    winbio.add_unit(test::make_unit(1, platform::kWinBioPoolSystem, u"Synaptics", u"M", u"D"));
    const auto detected = detect();
    ASSERT_TRUE(detected);
    // A system-pool unit alone gives no_private_pool for the Windows check, not ready.
    EXPECT_EQ(detected->checks[0].state, DetectionStatus::no_private_pool);
    EXPECT_EQ(detected->checks[1].state, DetectionStatus::not_detected);
    EXPECT_TRUE(detected->readers.empty());
}

TEST_F(Detection, AFailingUnitListIsAFailedWindowsCheck) {
    inventory.service_running();
    // The forced enumeration error gives failed, and RuntimeMissing from the listing maps to
    // runtime_missing for the second check.
    winbio.force(test::winbio::Call::enum_biometric_units, platform::kEFail);
    secugen_result = std::unexpected(SecugenListingFailure::RuntimeMissing);
    const auto detected = detect();
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->checks[0].state, DetectionStatus::failed);
    EXPECT_EQ(detected->checks[1].state, DetectionStatus::runtime_missing);
    EXPECT_TRUE(detected->readers.empty());
}

TEST_F(Detection, TheEmptySimulatorOfTheProgram) {
    // As the program links it: nothing listed, no biometric service, no SecuGen driver wired.
    const DetectionPorts ports{inventory_api(), platform::winbio_simulator(), nullptr};
    const auto detected = detect_readers(ports, cancel);
    ASSERT_TRUE(detected);
    EXPECT_EQ(serialize_detection_report(*detected),
              R"({"version":1,"platform":"windows","inventory":"ready",)"
              R"("biometricService":"unavailable","hardware":[],)"
              R"("checks":[{"adapter":"windows-wbf-private","state":"service-unavailable"},)"
              R"({"adapter":"secugen-fdx","state":"runtime-unavailable"}],"readers":[]})");
}

}  // namespace
}  // namespace bv::readers
