// Scripting of the simulated device inventory (peers/device_inventory_simulator.hpp), for
// tests only. The simulator is one process-wide state, as the system's is: a test resets it
// first (DeviceInventoryScript does so on construction and again on destruction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_inventory.hpp"
#include "peers/device_inventory_simulator_state.hpp"

namespace bv::test {

namespace inventory = platform::inventory_sim;

// A string property value as the system stores one: UTF-16 little-endian with a closing NUL.
inventory::Value wide_value(std::u16string_view text, std::uint32_t type = platform::kRegSz);
// Raw bytes with a type.
inventory::Value raw_value(std::vector<std::uint8_t> bytes, std::uint32_t type);

// A biometric-class device, started, with a driver key; its manufacturer (SPDRP_MFG), driver
// provider and driver version when given.
inventory::Device make_device(std::optional<std::u16string_view> manufacturer,
                              std::optional<std::u16string_view> provider = std::nullopt,
                              std::optional<std::u16string_view> version = std::nullopt);

class DeviceInventoryScript {
  public:
    DeviceInventoryScript();
    ~DeviceInventoryScript();
    DeviceInventoryScript(const DeviceInventoryScript&) = delete;
    DeviceInventoryScript& operator=(const DeviceInventoryScript&) = delete;

    // Changes the state under its lock.
    void edit(const std::function<void(inventory::State&)>& change);

    // Appends a device; its node number is its position plus one.
    void add_device(inventory::Device device);
    // The service installed in `current_state`.
    void service_running(std::uint32_t current_state = platform::kServiceRunning);

    // Runs `hook` inside the enumeration of member `index` / inside the service query.
    void on_device(std::uint32_t index, std::function<void()> hook);
    void on_service_query(std::function<void()> hook);

    std::vector<std::string> calls();
    // How many calls of that name ("EnumDeviceInfo", ...) were made.
    std::size_t count(std::string_view name);
    std::vector<std::string> refusals();
    // Every set made was destroyed exactly once, and no other destroy was attempted.
    bool sets_balanced();
    std::size_t sets_created();
    // Every service handle opened was closed exactly once, and no other close was attempted.
    bool handles_balanced();
    std::size_t handles_opened();
};

}  // namespace bv::test
