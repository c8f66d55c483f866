/*
 * Checks the simulated device inventory through its call table, with each test building a fresh
 * `DeviceInventoryScript` to reset it. The tests cover an empty inventory, property reads against
 * buffer sizes and property codes, and the refusals of malformed record sizes, service names and
 * status levels. The script's balance checks and its ordered refusal log are compared against the
 * expected outcomes.
 */
#include "peers/device_inventory_simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device_inventory_script.hpp"

namespace bv::platform {
namespace {

const DeviceInventoryApi& api() {
    return device_inventory_simulator();
}

DevInfoSet open_set() {
    return api().get_class_devs(&kDevClassBiometric, nullptr, nullptr, kDigcfPresent);
}

// A failed enumeration is recorded by `EXPECT_NE` but the record is still returned, so the calling
// test goes on.
SpDevInfoData first_member(DevInfoSet set) {
    SpDevInfoData data;
    data.cb_size = sizeof data;
    EXPECT_NE(api().enum_device_info(set, 0, &data), 0);
    return data;
}

// With nothing scripted, the class set opens but has no member at index 0, and the biometric
// service does not exist.
TEST(DeviceInventorySimulator, ProgramStateListsNothingAndHasNoService) {
    test::DeviceInventoryScript script;
    const DevInfoSet set = open_set();
    ASSERT_NE(set, kInvalidDevInfoSet);
    SpDevInfoData data;
    data.cb_size = sizeof data;
    EXPECT_EQ(api().enum_device_info(set, 0, &data), 0);
    EXPECT_EQ(api().get_last_error(), kErrorNoMoreItems);
    EXPECT_NE(api().destroy_device_info_list(set), 0);

    const ServiceHandle manager = api().open_sc_manager(nullptr, nullptr, kScManagerConnect);
    ASSERT_NE(manager, kNoServiceHandle);
    EXPECT_EQ(api().open_service(manager, kBiometricServiceName, kServiceQueryStatus),
              kNoServiceHandle);
    EXPECT_EQ(api().get_last_error(), kErrorServiceDoesNotExist);
    EXPECT_NE(api().close_service_handle(manager), 0);
    EXPECT_TRUE(script.sets_balanced());
    EXPECT_TRUE(script.handles_balanced());
}

TEST(DeviceInventorySimulator, ReadsHonourTheBufferSize) {
    test::DeviceInventoryScript script;
    script.add_device(test::make_device(u"Acme"));  // 10 bytes with the NUL
    const DevInfoSet set = open_set();
    const SpDevInfoData data = first_member(set);

    std::array<std::uint8_t, 12> buffer;
    buffer.fill(0xAA);
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    // Nine bytes is one short of the ten needed. The call fails, reports the needed size and
    // writes nothing into the buffer.
    EXPECT_EQ(
        api().get_device_registry_property(set, &data, kSpdrpMfg, &type, buffer.data(), 9, &size),
        0);
    EXPECT_EQ(api().get_last_error(), kErrorInsufficientBuffer);
    EXPECT_EQ(size, 10u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0xAA; }));

    // A buffer of exactly the needed size succeeds.
    EXPECT_NE(
        api().get_device_registry_property(set, &data, kSpdrpMfg, &type, buffer.data(), 10, &size),
        0);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(buffer[0], 'A');
    EXPECT_EQ(buffer[10], 0xAA);  // nothing past the value

    // Keyed by the exact code: the driver key is not the manufacturer.
    EXPECT_EQ(api().get_device_registry_property(set, &data, 0x0C, &type, buffer.data(), 12, &size),
              0);
    // An unknown property code is refused with `kErrorInvalidData`, and it is not logged as a
    // refusal.
    EXPECT_EQ(api().get_last_error(), kErrorInvalidData);
    api().destroy_device_info_list(set);
    EXPECT_TRUE(script.refusals().empty());
}

TEST(DeviceInventorySimulator, RefusesWrongSizesLevelsAndNames) {
    test::DeviceInventoryScript script;
    script.add_device(test::make_device(u"Acme"));
    script.service_running();
    const DevInfoSet set = open_set();
    SpDevInfoData data = first_member(set);

    SpDevInfoData short_record;
    // Any `cb_size` other than the record's own size is refused and logged.
    short_record.cb_size = 28;
    EXPECT_EQ(api().enum_device_info(set, 0, &short_record), 0);
    EXPECT_EQ(api().get_last_error(), kErrorInvalidUserBuffer);
    // A zero size on the record handed to a property read is also refused and logged.
    data.cb_size = 0;
    std::array<std::uint8_t, 64> buffer{};
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(
        api().get_device_registry_property(set, &data, kSpdrpMfg, &type, buffer.data(), 64, &size),
        0);
    EXPECT_EQ(api().destroy_device_info_list(set), 1);
    EXPECT_EQ(api().destroy_device_info_list(set), 0);  // already destroyed
    EXPECT_EQ(api().destroy_device_info_list(kInvalidDevInfoSet), 0);
    // The script reports the sets unbalanced once a set was destroyed twice.
    EXPECT_FALSE(script.sets_balanced());

    const ServiceHandle manager = api().open_sc_manager(nullptr, nullptr, kScManagerConnect);
    // A name other than `kBiometricServiceName` is refused and logged as a name refusal.
    EXPECT_EQ(api().open_service(manager, u"wbiosrvc", kServiceQueryStatus), kNoServiceHandle);
    const ServiceHandle service =
        api().open_service(manager, kBiometricServiceName, kServiceQueryStatus);
    ASSERT_NE(service, kNoServiceHandle);
    std::uint32_t needed = 0;
    // Thirty-five bytes is one short, so the call fails and reports 36 as needed.
    EXPECT_EQ(
        api().query_service_status_ex(service, kScStatusProcessInfo, buffer.data(), 35, &needed),
        0);
    EXPECT_EQ(needed, 36u);
    EXPECT_EQ(api().query_service_status_ex(service, 1, buffer.data(), 36, &needed), 0);
    EXPECT_EQ(api().get_last_error(), kErrorInvalidLevel);
    EXPECT_NE(
        api().query_service_status_ex(service, kScStatusProcessInfo, buffer.data(), 36, &needed),
        0);
    EXPECT_EQ(api().close_service_handle(service), 1);
    EXPECT_EQ(api().close_service_handle(manager), 1);
    // Closing the manager a second time fails and leaves the handle accounting unbalanced.
    EXPECT_EQ(api().close_service_handle(manager), 0);
    EXPECT_FALSE(script.handles_balanced());

    // Refusals appear in call order, but the failing destroys and the double close are absent from
    // them.
    EXPECT_EQ(script.refusals(),
              (std::vector<std::string>{"EnumDeviceInfo: device record size",
                                        "GetDeviceRegistryProperty: device record size",
                                        "OpenService: name", "QueryServiceStatusEx: buffer size",
                                        "QueryServiceStatusEx: level"}));
}

}  // namespace
}  // namespace bv::platform
