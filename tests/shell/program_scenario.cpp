/*
 * Builds a ProgramScenario from a JSON file: the optional port is copied out, each
 * inventoryDevices entry becomes a device in a new DeviceInventoryScript, and
 * biometricServiceRunning marks the service as running. The script is kept in a function-local
 * static so it outlives the call, and the returned scenario points detection at the device
 * inventory simulator.
 */
#include "shell/program_scenario.hpp"

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "peers/device_inventory_script.hpp"
#include "peers/device_inventory_simulator.hpp"

namespace bv::test {
namespace {

using nlohmann::json;

// Lives until exit, so the scripted state stays for the program's whole run.
std::unique_ptr<DeviceInventoryScript>& scripted_inventory() {
    static std::unique_ptr<DeviceInventoryScript> instance;
    return instance;
}

// Device strings are plain ASCII in a scenario.
std::expected<std::u16string, std::string> ascii_text(const json& item, const char* name) {
    // A missing member falls back to "Simulated sensor"; each byte widens to one char16_t, and a
    // byte of 0x80 or above is refused.
    const std::string text = item.value(name, std::string("Simulated sensor"));
    std::u16string wide;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::unexpected(std::string("scenario: ") + name + " is not ASCII");
        }
        wide += static_cast<char16_t>(c);
    }
    return wide;
}

}  // namespace

std::expected<ProgramScenario, std::string> start_program_scenario(
    const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::unexpected("scenario: cannot read " + file.string());
    }
    // Parsed without exceptions: malformed JSON yields a discarded value, which is not an object
    // and so is reported like any non-object root.
    const json scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object()) {
        return std::unexpected("scenario: not a JSON object");
    }
    ProgramScenario result;
    result.detection_inventory = &platform::device_inventory_simulator();
    try {
        if (scenario.contains("terminalLoopbackPort")) {
            result.terminal_loopback_port =
                scenario.at("terminalLoopbackPort").get<std::uint16_t>();
        }
        // Devices go into a new script first; the stored one is replaced only after every entry
        // passed, so a failing scenario leaves an earlier script in place.
        auto script = std::make_unique<DeviceInventoryScript>();
        for (const auto& device : scenario.value("inventoryDevices", json::array())) {
            auto manufacturer = ascii_text(device, "manufacturer");
            auto provider = ascii_text(device, "provider");
            auto version = ascii_text(device, "version");
            if (!manufacturer || !provider || !version) {
                return std::unexpected("scenario: a device's text is not ASCII");
            }
            script->add_device(make_device(*manufacturer, *provider, *version));
        }
        if (scenario.value("biometricServiceRunning", false)) {
            script->service_running();
        }
        scripted_inventory() = std::move(script);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("scenario: ") + e.what());
    }
    return result;
}

}  // namespace bv::test
