// A simulator behind the device inventory's call table, for tests only (the program's table answers
// from udev: platform/device_inventory_udev.hpp). It starts empty: no devices, and no biometric
// service installed, so the inventory lists nothing and the service reads as unavailable. Tests
// give it devices, properties, node states and a service (peers/device_inventory_script.hpp).
#pragma once

#include "platform/device_inventory.hpp"

namespace bv::platform {

// The table of the calls. Thread-safe; the last error is per thread, as the system's is.
const DeviceInventoryApi& device_inventory_simulator();

}  // namespace bv::platform
