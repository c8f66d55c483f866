// The test variant's scripted hardware, read from a scenario file (--test-scenario=<file>): the
// biometric devices of the simulated device inventory and the biometric service's state, the
// units and private databases of the simulated biometric framework, the fingers presented to its
// captures one by one as each starts waiting (on the real clock, a moment later, as a person
// would), and the loopback port the terminal clients are rewritten to. With a scenario, detection
// walks the simulated inventory in place of udev. The shipped program has none of this.
//
// The file is JSON:
//   {"terminalLoopbackPort": 40123,
//    "winbioUnits": [{"unitId": 7, "manufacturer": "...", "model": "...", "description": "..."}],
//    "winbioDatabases": [{"unitId": 7, "databaseId": "<uuid>"}],
//    "inventoryDevices": [{"manufacturer": "...", "provider": "...", "version": "1.0.0.0"}],
//    "biometricServiceRunning": true,
//    "touches": [{"finger": "left-index"}, {"finger": "left-index", "result": -2147024890}],
//    "touchDelayMs": 400}
// Every member is optional. Units are private-pool sensors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/device_inventory.hpp"

namespace bv::test {

struct ProgramScenario {
    std::optional<std::uint16_t> terminal_loopback_port;
    // The simulated inventory the scenario scripted, in place of udev's.
    const platform::DeviceInventoryApi* detection_inventory = nullptr;
};

// Reads the file, scripts the simulator and starts presenting the touches. The presenting thread
// ends with the process (it is joined at exit).
std::expected<ProgramScenario, std::string> start_program_scenario(
    const std::filesystem::path& file);

}  // namespace bv::test
