// The device inventory as this build has it: a simulator behind the inventory's call table. The
// program links it as it starts, empty: no devices, and no biometric service installed, so the
// inventory lists nothing and the service reads as unavailable. Only test builds can give it
// devices, properties, node states and a service (tests/peers/device_inventory_script.hpp); the
// program contains no way to do so.
#pragma once

#include "platform/device_inventory.hpp"

namespace bv::platform {

// The table of the calls. Thread-safe; the last error is per thread, as the system's is.
const DeviceInventoryApi& device_inventory_simulator();

}  // namespace bv::platform
