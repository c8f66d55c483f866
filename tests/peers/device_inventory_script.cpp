/*
 * Drives the shared simulator state for tests. Every change goes through edit, which holds the
 * state's mutex while the given function runs, and the readers take the same mutex to copy out the
 * log, the refusals or a counter. Construction and destruction both run clear, so each test starts
 * from the state's initial values and leaves them behind. The helpers at the top build values and
 * devices that a test then passes to add_device.
 */
#include "device_inventory_script.hpp"

#include <mutex>

namespace bv::test {

namespace {

inventory::State& sim() {
    return inventory::state();
}

// Resets every field except the mutex to the values State's own initializers give, so a reset
// state matches a freshly built one.
void clear(inventory::State& s) {
    s.class_devs_open = true;
    s.devices.clear();
    s.enum_failure.reset();
    s.service = inventory::Service{};
    s.open_sets.clear();
    s.next_set = 0x1000;
    s.sets_created = 0;
    s.sets_destroyed = 0;
    s.bad_destroys = 0;
    s.open_handles.clear();
    s.next_handle = 0x2000;
    s.handles_opened = 0;
    s.handles_closed = 0;
    s.bad_closes = 0;
    s.refusals.clear();
    s.enum_hook = nullptr;
    s.query_hook = nullptr;
    s.log.clear();
}

}  // namespace

// Writes each UTF-16 unit low byte first, then two zero bytes: u"AB" becomes 41 00 42 00 00 00,
// six bytes.
inventory::Value wide_value(std::u16string_view text, std::uint32_t type) {
    inventory::Value value;
    value.type = type;
    for (char16_t unit : text) {
        value.bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        value.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    value.bytes.push_back(0);
    value.bytes.push_back(0);
    return value;
}

inventory::Value raw_value(std::vector<std::uint8_t> bytes, std::uint32_t type) {
    inventory::Value value;
    value.type = type;
    value.bytes = std::move(bytes);
    return value;
}

inventory::Device make_device(std::optional<std::u16string_view> manufacturer,
                              std::optional<std::u16string_view> provider,
                              std::optional<std::u16string_view> version) {
    inventory::Device device;
    // Every device made here gets this same driver-key value; the other registry values and
    // properties are added only when given.
    device.registry[platform::kSpdrpDriver] =
        wide_value(u"{53d29ef7-377c-4d14-864b-eb3a85769359}\\0000");
    if (manufacturer) {
        device.registry[platform::kSpdrpMfg] = wide_value(*manufacturer);
    }
    if (provider) {
        device.properties.emplace_back(platform::kDevPropDriverProvider,
                                       wide_value(*provider, platform::kDevPropTypeString));
    }
    if (version) {
        device.properties.emplace_back(platform::kDevPropDriverVersion,
                                       wide_value(*version, platform::kDevPropTypeString));
    }
    return device;
}

DeviceInventoryScript::DeviceInventoryScript() {
    edit(clear);
}

DeviceInventoryScript::~DeviceInventoryScript() {
    edit(clear);
}

// The mutex stays held while change runs, so change must not call another method of this class or
// any simulator call, since each would try to lock it again. Hooks set by on_device and
// on_service_query run unlocked and may call edit.
void DeviceInventoryScript::edit(const std::function<void(inventory::State&)>& change) {
    std::lock_guard lock(sim().mutex);
    change(sim());
}

void DeviceInventoryScript::add_device(inventory::Device device) {
    edit([&](inventory::State& s) {
        // Numbers start at 1: the third device added gets dev_inst 3.
        device.dev_inst = static_cast<std::uint32_t>(s.devices.size() + 1);
        s.devices.push_back(std::move(device));
    });
}

void DeviceInventoryScript::service_running(std::uint32_t current_state) {
    edit([&](inventory::State& s) {
        s.service.installed = true;
        s.service.current_state = current_state;
    });
}

void DeviceInventoryScript::on_device(std::uint32_t index, std::function<void()> hook) {
    edit([&](inventory::State& s) {
        // Replaces any earlier enumeration hook; the new one fires only for the one index.
        s.enum_hook = [index, hook = std::move(hook)](std::uint32_t at) {
            if (at == index) {
                hook();
            }
        };
    });
}

void DeviceInventoryScript::on_service_query(std::function<void()> hook) {
    edit([&](inventory::State& s) { s.query_hook = std::move(hook); });
}

std::vector<std::string> DeviceInventoryScript::calls() {
    std::lock_guard lock(sim().mutex);
    return sim().log;
}

std::size_t DeviceInventoryScript::count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& entry : calls()) {
        // The name is the entry up to its first space, or the whole entry when it has none:
        // "EnumDeviceInfo 3" counts as EnumDeviceInfo.
        if (std::string_view(entry).substr(0, entry.find(' ')) == name) {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> DeviceInventoryScript::refusals() {
    std::lock_guard lock(sim().mutex);
    return sim().refusals;
}

bool DeviceInventoryScript::sets_balanced() {
    std::lock_guard lock(sim().mutex);
    const auto& s = sim();
    // A set destroyed twice leaves the created and destroyed counts equal but raises bad_destroys,
    // so this still reads false.
    return s.open_sets.empty() && s.sets_destroyed == s.sets_created && s.bad_destroys == 0;
}

std::size_t DeviceInventoryScript::sets_created() {
    std::lock_guard lock(sim().mutex);
    return sim().sets_created;
}

bool DeviceInventoryScript::handles_balanced() {
    std::lock_guard lock(sim().mutex);
    const auto& s = sim();
    return s.open_handles.empty() && s.handles_closed == s.handles_opened && s.bad_closes == 0;
}

std::size_t DeviceInventoryScript::handles_opened() {
    std::lock_guard lock(sim().mutex);
    return sim().handles_opened;
}

}  // namespace bv::test
