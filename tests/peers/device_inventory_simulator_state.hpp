// The simulated device inventory's state, shared by the simulator's calls
// (peers/device_inventory_simulator.cpp) and the test scripting (peers/device_inventory_script.*).
//
// Model: a list of devices, each with its class, node number, raw property values keyed by the
// exact registry code or property key (so a read of the wrong one finds nothing) and a node
// status; a service manager with the one service detection asks about; open sets and service
// handles, so a test can see each released exactly once; every refused call, so a test can see
// that none was made with a wrong size, level or name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/device_inventory.hpp"

namespace bv::platform::inventory_sim {

// One property value: raw bytes and their type code, or a failing read with that last error.
struct Value {
    std::uint32_t type = kRegSz;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> error;
};

struct NodeStatus {
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
};

struct Device {
    DeviceGuid class_guid = kDevClassBiometric;
    std::uint32_t dev_inst = 0;
    std::map<std::uint32_t, Value> registry;
    std::vector<std::pair<DevPropKey, Value>> properties;
    // None: the node-status query fails.
    std::optional<NodeStatus> node = NodeStatus{kDnStarted, 0};
};

struct Service {
    bool manager_opens = true;
    bool installed = false;
    bool query_fails = false;
    std::uint32_t current_state = kServiceRunning;
};

struct State {
    std::mutex mutex;

    // Listing: false makes the set call fail.
    bool class_devs_open = true;
    std::vector<Device> devices;
    // Enumeration fails at this index with this last error (before the devices run out).
    std::optional<std::pair<std::uint32_t, std::uint32_t>> enum_failure;
    Service service;

    // Accounting.
    std::set<DevInfoSet> open_sets;
    DevInfoSet next_set = 0x1000;
    std::size_t sets_created = 0;
    std::size_t sets_destroyed = 0;
    std::size_t bad_destroys = 0;
    std::map<ServiceHandle, std::string> open_handles;  // handle -> "manager" or "service"
    ServiceHandle next_handle = 0x2000;
    std::size_t handles_opened = 0;
    std::size_t handles_closed = 0;
    std::size_t bad_closes = 0;
    // Calls refused for a wrong record size, buffer, level, flag, class or service name.
    std::vector<std::string> refusals;

    // Run without the state's lock: inside EnumDeviceInfo for that index, before it answers, and
    // inside QueryServiceStatusEx, before it answers.
    std::function<void(std::uint32_t index)> enum_hook;
    std::function<void()> query_hook;

    // Every call with its main arguments, as it was entered.
    std::vector<std::string> log;
};

State& state();

}  // namespace bv::platform::inventory_sim
