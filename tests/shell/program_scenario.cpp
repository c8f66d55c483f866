#include "shell/program_scenario.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "peers/device_inventory_script.hpp"
#include "peers/device_inventory_simulator.hpp"
#include "peers/winbio_script.hpp"
#include "readers/wbf.hpp"
#include "util/uuid.hpp"

namespace bv::test {
namespace {

using nlohmann::json;

struct Presenter {
    DeviceInventoryScript inventory;
    WinBioScript script;
    std::vector<winbio::Touch> touches;
    std::chrono::milliseconds delay{400};
    std::jthread thread;
};

// Lives until exit, when the thread is stopped and joined before the script resets the state.
std::unique_ptr<Presenter>& presenter() {
    static std::unique_ptr<Presenter> instance;
    return instance;
}

bool touch_taken(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(winbio::state().mutex);
            if (winbio::state().touches.empty()) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Each touch goes to a capture or identify that is waiting, a moment after it began to wait; the
// next one waits until this one was taken and a call waits again.
void present(std::stop_token stop, Presenter& p) {
    for (const auto& touch : p.touches) {
        while (!p.script.wait_until_blocked(1, std::chrono::milliseconds(200))) {
            if (stop.stop_requested()) {
                return;
            }
        }
        std::this_thread::sleep_for(p.delay);
        p.script.touch(touch);
        // The call that takes a touch stops counting as waiting in the same step, so the next
        // wait above counts only a call that began waiting afterwards. (Waiting here for no call
        // to wait at all would miss a next call that begins at once, and never present to it.)
        if (!touch_taken(stop)) {
            return;
        }
    }
}

// Unit and device strings are plain ASCII in a scenario.
std::expected<std::u16string, std::string> ascii_text(const json& item, const char* name) {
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
        auto p = std::make_unique<Presenter>();
        for (const auto& unit : scenario.value("winbioUnits", json::array())) {
            auto manufacturer = ascii_text(unit, "manufacturer");
            auto model = ascii_text(unit, "model");
            auto description = ascii_text(unit, "description");
            if (!manufacturer || !model || !description) {
                return std::unexpected("scenario: a unit's text is not ASCII");
            }
            p->script.add_unit(make_unit(unit.at("unitId").get<std::uint32_t>(),
                                         platform::kWinBioPoolPrivate, *manufacturer, *model,
                                         *description));
        }
        for (const auto& database : scenario.value("winbioDatabases", json::array())) {
            auto id = parse_uuid(database.at("databaseId").get<std::string>());
            if (!id) {
                return std::unexpected("scenario: a database id is not a UUID");
            }
            p->script.add_database(database.at("unitId").get<std::uint32_t>(),
                                   readers::guid_from_uuid(*id));
        }
        for (const auto& device : scenario.value("inventoryDevices", json::array())) {
            auto manufacturer = ascii_text(device, "manufacturer");
            auto provider = ascii_text(device, "provider");
            auto version = ascii_text(device, "version");
            if (!manufacturer || !provider || !version) {
                return std::unexpected("scenario: a device's text is not ASCII");
            }
            p->inventory.add_device(make_device(*manufacturer, *provider, *version));
        }
        if (scenario.value("biometricServiceRunning", false)) {
            p->inventory.service_running();
        }
        for (const auto& touch : scenario.value("touches", json::array())) {
            winbio::Touch t;
            t.finger = touch.at("finger").get<std::string>();
            t.result = touch.value("result", platform::kSOk);
            p->touches.push_back(std::move(t));
        }
        p->delay = std::chrono::milliseconds(scenario.value("touchDelayMs", 400));
        Presenter& running = *p;
        p->thread = std::jthread([&running](std::stop_token stop) { present(stop, running); });
        presenter() = std::move(p);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("scenario: ") + e.what());
    }
    return result;
}

}  // namespace bv::test
