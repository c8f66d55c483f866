// The test variant's scripted hardware, read from a scenario file (--test-scenario=<file>): the
// biometric devices of the simulated device inventory and the biometric service's state, and the
// loopback port the terminal clients are rewritten to. With a scenario, detection walks the
// simulated inventory in place of udev; the shipped program has none of this. Fingerprint sensors
// are not scripted here: the program drives libfprint, and a test gives it libfprint's virtual
// devices through their environment.
//
// The file is JSON:
//   {"terminalLoopbackPort": 40123,
//    "inventoryDevices": [{"manufacturer": "...", "provider": "...", "version": "1.0.0.0"}],
//    "biometricServiceRunning": true}
// Every member is optional.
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

// Reads the file and scripts the simulator.
std::expected<ProgramScenario, std::string> start_program_scenario(
    const std::filesystem::path& file);

}  // namespace bv::test
