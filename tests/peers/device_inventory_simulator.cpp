/*
 * Implements each call of the device-inventory table against the one shared State. Every call
 * appends itself to the log under the state's mutex, checks its arguments, records a refusal when
 * they have the wrong shape, and answers from the devices, properties and service the tests put
 * there. Sets and service handles are numbered upward and tracked so their release can be counted.
 * Failing calls return 0 or an invalid handle and leave the reason in a per-thread last error,
 * which get_last_error reads back. The two calls that carry hooks copy the hook under the lock and
 * run it unlocked before answering.
 */
#include "peers/device_inventory_simulator.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "peers/device_inventory_simulator_state.hpp"

namespace bv::platform {

namespace inventory_sim {

// One instance for the process, built on first use; the script and every call share it.
State& state() {
    static State instance;
    return instance;
}

}  // namespace inventory_sim

namespace {

using namespace inventory_sim;
using Lock = std::unique_lock<std::mutex>;

// Only failing paths write it, so a successful call leaves the previous error in place.
thread_local std::uint32_t last_error = 0;

Win32Bool fail(std::uint32_t error) {
    last_error = error;
    return 0;
}

void refuse(State& s, std::string what) {
    s.refusals.push_back(std::move(what));
}

// The device a record names: the set must be open, the record's size right and its node one of
// the devices listed.
const Device* device_of(State& s, DevInfoSet set, const SpDevInfoData* data, std::string_view call,
                        std::uint32_t& error) {
    // A closed or unknown set is reported before the record is looked at, and without a refusal.
    if (s.open_sets.count(set) == 0) {
        error = kErrorInvalidHandle;
        return nullptr;
    }
    if (data == nullptr || data->cb_size != sizeof(SpDevInfoData)) {
        refuse(s, std::string(call) + ": device record size");
        error = kErrorInvalidUserBuffer;
        return nullptr;
    }
    for (const auto& device : s.devices) {
        if (device.dev_inst == data->dev_inst) {
            return &device;
        }
    }
    // A well-formed record whose node matches no listed device.
    error = kErrorInvalidParameter;
    return nullptr;
}

// Hands out a value the way the system does: the byte count always, the bytes only when they
// fit the buffer, nothing written past it.
Win32Bool hand_out(const Value& value, std::uint32_t* type, std::uint8_t* buffer,
                   std::uint32_t buffer_size, std::uint32_t* required_size) {
    // A value set up to fail wins over everything and writes neither the size nor the type.
    if (value.error) {
        return fail(*value.error);
    }
    const auto size = static_cast<std::uint32_t>(value.bytes.size());
    if (required_size != nullptr) {
        *required_size = size;
    }
    if (type != nullptr) {
        *type = value.type;
    }
    // A 6-byte value read into a 4-byte buffer reports 6 and fails without copying. A size probe
    // with a null buffer fails the same way, but an empty value succeeds even with no buffer.
    if (size > buffer_size || (size > 0 && buffer == nullptr)) {
        return fail(kErrorInsufficientBuffer);
    }
    std::copy(value.bytes.begin(), value.bytes.end(), buffer);
    return 1;
}

DevInfoSet sim_get_class_devs(const DeviceGuid* class_guid, const char16_t* enumerator,
                              void* parent_window, std::uint32_t flags) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("GetClassDevs");
    // Wrong arguments are refused. A closed listing (class_devs_open false) fails with access
    // denied but is not recorded as a refusal.
    if (class_guid == nullptr || *class_guid != kDevClassBiometric || enumerator != nullptr ||
        parent_window != nullptr || flags != kDigcfPresent) {
        refuse(s, "GetClassDevs: arguments");
        last_error = kErrorInvalidParameter;
        return kInvalidDevInfoSet;
    }
    if (!s.class_devs_open) {
        last_error = kErrorAccessDenied;
        return kInvalidDevInfoSet;
    }
    // Sets are numbered upward from next_set and are not reused until the next reset.
    const DevInfoSet set = s.next_set++;
    s.open_sets.insert(set);
    ++s.sets_created;
    return set;
}

Win32Bool sim_enum_device_info(DevInfoSet set, std::uint32_t index, SpDevInfoData* data) {
    State& s = state();
    std::function<void(std::uint32_t)> hook;
    {
        Lock lock(s.mutex);
        s.log.push_back("EnumDeviceInfo " + std::to_string(index));
        hook = s.enum_hook;
    }
    if (hook) {
        hook(index);
    }
    Lock lock(s.mutex);
    if (s.open_sets.count(set) == 0) {
        return fail(kErrorInvalidHandle);
    }
    if (data == nullptr || data->cb_size != sizeof(SpDevInfoData)) {
        refuse(s, "EnumDeviceInfo: device record size");
        return fail(kErrorInvalidUserBuffer);
    }
    // This is checked before the end of the list, so a failure can be set at any index. With two
    // devices and enum_failure {1, e}, index 0 answers and index 1 fails with e.
    if (s.enum_failure && s.enum_failure->first == index) {
        return fail(s.enum_failure->second);
    }
    if (index >= s.devices.size()) {
        return fail(kErrorNoMoreItems);
    }
    data->class_guid = s.devices[index].class_guid;
    data->dev_inst = s.devices[index].dev_inst;
    data->reserved = 0;
    return 1;
}

Win32Bool sim_get_device_registry_property(DevInfoSet set, const SpDevInfoData* data,
                                           std::uint32_t property, std::uint32_t* value_type,
                                           std::uint8_t* buffer, std::uint32_t buffer_size,
                                           std::uint32_t* required_size) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("GetDeviceRegistryProperty " + std::to_string(property));
    std::uint32_t error = 0;
    const Device* device = device_of(s, set, data, "GetDeviceRegistryProperty", error);
    if (device == nullptr) {
        return fail(error);
    }
    const auto it = device->registry.find(property);
    if (it == device->registry.end()) {
        // Each registry code is its own key, so reading a code the device was not given finds
        // nothing.
        return fail(kErrorInvalidData);
    }
    return hand_out(it->second, value_type, buffer, buffer_size, required_size);
}

Win32Bool sim_get_device_property(DevInfoSet set, const SpDevInfoData* data, const DevPropKey* key,
                                  std::uint32_t* property_type, std::uint8_t* buffer,
                                  std::uint32_t buffer_size, std::uint32_t* required_size,
                                  std::uint32_t flags) {
    State& s = state();
    Lock lock(s.mutex);
    // The key's pid is logged before any check, as 0 when the key is null. The set and record are
    // then checked before the key itself.
    s.log.push_back("GetDeviceProperty " + std::to_string(key == nullptr ? 0 : key->pid));
    std::uint32_t error = 0;
    const Device* device = device_of(s, set, data, "GetDeviceProperty", error);
    if (device == nullptr) {
        return fail(error);
    }
    if (key == nullptr || flags != 0) {
        refuse(s, "GetDeviceProperty: arguments");
        return fail(kErrorInvalidParameter);
    }
    // The first stored pair with an equal key answers, so a later duplicate is never read.
    for (const auto& [stored, value] : device->properties) {
        if (stored == *key) {
            return hand_out(value, property_type, buffer, buffer_size, required_size);
        }
    }
    return fail(kErrorNotFound);
}

Win32Bool sim_destroy_device_info_list(DevInfoSet set) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("DestroyDeviceInfoList");
    // Erasing an unknown or already destroyed set counts as a bad destroy, which sets_balanced
    // reports.
    if (s.open_sets.erase(set) == 0) {
        ++s.bad_destroys;
        return fail(kErrorInvalidHandle);
    }
    ++s.sets_destroyed;
    return 1;
}

// Answers with a ConfigRet code and never touches the last error.
ConfigRet sim_get_dev_node_status(std::uint32_t* status, std::uint32_t* problem_number,
                                  std::uint32_t dev_inst, std::uint32_t flags) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("GetDevNodeStatus " + std::to_string(dev_inst));
    if (flags != 0) {
        refuse(s, "GetDevNodeStatus: flags");
        return kCrInvalidFlag;
    }
    if (status == nullptr || problem_number == nullptr) {
        refuse(s, "GetDevNodeStatus: outputs");
        return kCrInvalidDevNode;
    }
    // A listed device with no node status reads as no such node; a number matching no device reads
    // as an invalid node.
    for (const auto& device : s.devices) {
        if (device.dev_inst == dev_inst) {
            if (!device.node) {
                return kCrNoSuchDevNode;
            }
            *status = device.node->status;
            *problem_number = device.node->problem;
            return kCrSuccess;
        }
    }
    return kCrInvalidDevNode;
}

// Both kinds share one counter, and the stored kind lets OpenService and QueryServiceStatusEx
// reject a handle of the other kind.
ServiceHandle open_handle(State& s, std::string kind) {
    const ServiceHandle handle = s.next_handle++;
    s.open_handles.emplace(handle, std::move(kind));
    ++s.handles_opened;
    return handle;
}

ServiceHandle sim_open_sc_manager(const char16_t* machine, const char16_t* database,
                                  std::uint32_t desired_access) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("OpenSCManager");
    if (machine != nullptr || database != nullptr || desired_access != kScManagerConnect) {
        refuse(s, "OpenSCManager: arguments");
        last_error = kErrorAccessDenied;
        return kNoServiceHandle;
    }
    // A manager set not to open fails with access denied but is not recorded as a refusal.
    if (!s.service.manager_opens) {
        last_error = kErrorAccessDenied;
        return kNoServiceHandle;
    }
    return open_handle(s, "manager");
}

ServiceHandle sim_open_service(ServiceHandle manager, const char16_t* service_name,
                               std::uint32_t desired_access) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("OpenService");
    const auto it = s.open_handles.find(manager);
    // Passing a service handle as the manager fails here with invalid handle, and no refusal is
    // recorded.
    if (it == s.open_handles.end() || it->second != "manager") {
        last_error = kErrorInvalidHandle;
        return kNoServiceHandle;
    }
    if (service_name == nullptr || std::u16string_view(service_name) != kBiometricServiceName) {
        refuse(s, "OpenService: name");
        last_error = kErrorServiceDoesNotExist;
        return kNoServiceHandle;
    }
    if (desired_access != kServiceQueryStatus) {
        refuse(s, "OpenService: access");
        last_error = kErrorAccessDenied;
        return kNoServiceHandle;
    }
    // An uninstalled service fails with the same error as a wrong name, but only the wrong name is
    // recorded as a refusal.
    if (!s.service.installed) {
        last_error = kErrorServiceDoesNotExist;
        return kNoServiceHandle;
    }
    return open_handle(s, "service");
}

Win32Bool sim_query_service_status_ex(ServiceHandle service, std::uint32_t info_level,
                                      std::uint8_t* buffer, std::uint32_t buffer_size,
                                      std::uint32_t* bytes_needed) {
    State& s = state();
    std::function<void()> hook;
    {
        Lock lock(s.mutex);
        s.log.push_back("QueryServiceStatusEx");
        hook = s.query_hook;
    }
    if (hook) {
        hook();
    }
    Lock lock(s.mutex);
    const auto it = s.open_handles.find(service);
    if (it == s.open_handles.end() || it->second != "service") {
        return fail(kErrorInvalidHandle);
    }
    if (info_level != kScStatusProcessInfo) {
        refuse(s, "QueryServiceStatusEx: level");
        return fail(kErrorInvalidLevel);
    }
    // Checks run in this order: handle, level, output pointer, buffer size, then the scripted
    // failure. A call whose buffer is too small for the status record learns the needed size but
    // is also recorded as a refusal.
    if (bytes_needed == nullptr) {
        refuse(s, "QueryServiceStatusEx: outputs");
        return fail(kErrorInvalidParameter);
    }
    if (buffer == nullptr || buffer_size < sizeof(ServiceStatusProcess)) {
        refuse(s, "QueryServiceStatusEx: buffer size");
        *bytes_needed = sizeof(ServiceStatusProcess);
        return fail(kErrorInsufficientBuffer);
    }
    if (s.service.query_fails) {
        return fail(kErrorAccessDenied);
    }
    ServiceStatusProcess status;
    status.service_type = 0x20;  // a shared-process service
    status.current_state = s.service.current_state;
    // The whole record is copied, which the buffer-size check above allows for.
    std::memcpy(buffer, &status, sizeof status);
    *bytes_needed = sizeof status;
    return 1;
}

Win32Bool sim_close_service_handle(ServiceHandle handle) {
    State& s = state();
    Lock lock(s.mutex);
    s.log.push_back("CloseServiceHandle");
    // Same accounting as DestroyDeviceInfoList: a second close of one handle counts as a bad
    // close.
    if (s.open_handles.erase(handle) == 0) {
        ++s.bad_closes;
        return fail(kErrorInvalidHandle);
    }
    ++s.handles_closed;
    return 1;
}

std::uint32_t sim_get_last_error() {
    return last_error;
}

// Wires each simulated call into the table that device_inventory_simulator hands out.
constexpr DeviceInventoryApi kSimulator{
    .get_class_devs = sim_get_class_devs,
    .enum_device_info = sim_enum_device_info,
    .get_device_registry_property = sim_get_device_registry_property,
    .get_device_property = sim_get_device_property,
    .destroy_device_info_list = sim_destroy_device_info_list,
    .get_dev_node_status = sim_get_dev_node_status,
    .open_sc_manager = sim_open_sc_manager,
    .open_service = sim_open_service,
    .query_service_status_ex = sim_query_service_status_ex,
    .close_service_handle = sim_close_service_handle,
    .get_last_error = sim_get_last_error,
};

}  // namespace

const DeviceInventoryApi& device_inventory_simulator() {
    return kSimulator;
}

}  // namespace bv::platform
