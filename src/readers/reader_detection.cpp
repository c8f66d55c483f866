/*
 * Detects fingerprint readers. It lists present biometric-class devices, asks the service manager
 * for the biometric service's state, lists WBF units only while that service runs, and lists the
 * other adapter's devices through the secugen port. detect_readers folds these into one
 * DetectionReport. Every platform call goes through a DeviceInventoryApi, and guards release the
 * device-info set and service handles on each return path. A DetectionCancel pairs a shared
 * counter with the value captured at the start. It is checked between steps, and once the two
 * differ the detection returns the cancelled sentence as its error.
 */
#include "readers/reader_detection.hpp"

#include "readers/secugen.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "readers/wbf.hpp"

namespace bv::readers {
namespace {

using platform::DeviceInventoryApi;
using platform::DevInfoSet;
using platform::ServiceHandle;
using platform::SpDevInfoData;

// Every cancelled step returns the same kDetectionCancelledSentence, so callers can recognise
// cancellation by it.
std::unexpected<std::string> cancelled() {
    return std::unexpected(std::string(kDetectionCancelledSentence));
}

// Destroys the device-info set when the walk leaves, whichever way it leaves.
class DeviceInfoSetGuard {
  public:
    // Keeps a reference to api, which must outlive the guard.
    DeviceInfoSetGuard(const DeviceInventoryApi& api, DevInfoSet set) : api_(api), set_(set) {}
    DeviceInfoSetGuard(const DeviceInfoSetGuard&) = delete;
    DeviceInfoSetGuard& operator=(const DeviceInfoSetGuard&) = delete;
    ~DeviceInfoSetGuard() { api_.destroy_device_info_list(set_); }

  private:
    const DeviceInventoryApi& api_;
    DevInfoSet set_;
};

class ServiceHandleGuard {
  public:
    ServiceHandleGuard(const DeviceInventoryApi& api, ServiceHandle handle)
        : api_(api), handle_(handle) {}
    ServiceHandleGuard(const ServiceHandleGuard&) = delete;
    ServiceHandleGuard& operator=(const ServiceHandleGuard&) = delete;
    ~ServiceHandleGuard() {
        // Skipping kNoServiceHandle lets the guard be built straight after an open that may have
        // failed.
        if (handle_ != platform::kNoServiceHandle) {
            api_.close_service_handle(handle_);
        }
    }

  private:
    const DeviceInventoryApi& api_;
    ServiceHandle handle_;
};

using PropertyBuffer = std::array<std::uint8_t, kMaxPropertyBytes>;

// The text of a value that the call reported as written, of the expected type.
std::optional<std::string> string_value(bool ok, std::uint32_t type, std::uint32_t expected_type,
                                        const PropertyBuffer& buffer, std::uint32_t size) {
    // A reported size larger than the buffer is refused, so wide_property_text only ever sees
    // bytes inside the buffer.
    if (!ok || type != expected_type || size > buffer.size()) {
        return std::nullopt;
    }
    return wide_property_text(std::span(buffer.data(), size));
}

}  // namespace

SecugenListingPort secugen_listing_port() {
    return [](const DetectionCancel& cancel) -> SecugenListingResult {
        // The same counter and captured value go to the scan, so both stop on the same change.
        return enumerate_secugen_devices_cancellable(ScanCancel{cancel.counter, cancel.captured});
    };
}

DetectionCancel detection_cancel(const core::Desktop& desktop, std::uint64_t captured) {
    // Any later change of workspace_generation away from captured cancels detection.
    return DetectionCancel{desktop.workspace_generation, captured};
}

std::expected<void, std::string> check_detection_continues(const DetectionCancel& cancel) {
    // Any difference counts, not only an increase.
    if (cancel.counter->load() != cancel.captured) {
        return cancelled();
    }
    return {};
}

std::optional<std::string> read_registry_string_property(const DeviceInventoryApi& api,
                                                         DevInfoSet set,
                                                         const SpDevInfoData& device,
                                                         std::uint32_t property) {
    PropertyBuffer buffer{};
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    const bool ok =
        api.get_device_registry_property(set, &device, property, &type, buffer.data(),
                                         static_cast<std::uint32_t>(buffer.size()), &size) != 0;
    return string_value(ok, type, platform::kRegSz, buffer, size);
}

std::optional<std::string> read_device_string_property(const DeviceInventoryApi& api,
                                                       DevInfoSet set, const SpDevInfoData& device,
                                                       const platform::DevPropKey& key) {
    PropertyBuffer buffer{};
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    const bool ok =
        api.get_device_property(set, &device, &key, &type, buffer.data(),
                                static_cast<std::uint32_t>(buffer.size()), &size, 0) != 0;
    return string_value(ok, type, platform::kDevPropTypeString, buffer, size);
}

DriverState driver_state_of(const DeviceInventoryApi& api, DevInfoSet set,
                            const SpDevInfoData& device) {
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    // If the node status cannot be read, the state is derived from no node at all.
    if (api.get_dev_node_status(&status, &problem, device.dev_inst, 0) != platform::kCrSuccess) {
        return driver_state_from(std::nullopt, false);
    }
    const NodeStatus node{status, problem};
    // The driver key matters only when the node reports no problem.
    if ((status & platform::kDnHasProblem) != 0) {
        // A problem node's state does not depend on whether a driver key exists, so the key is not
        // read.
        return driver_state_from(node, false);
    }
    const bool has_driver =
        read_registry_string_property(api, set, device, platform::kSpdrpDriver).has_value();
    return driver_state_from(node, has_driver);
}

std::expected<Inventory, std::string> inventory_biometric_devices(const DeviceInventoryApi& api,
                                                                  const DetectionCancel& cancel) {
    // Only devices that are present and of the biometric class are asked for.
    const DevInfoSet set = api.get_class_devs(&platform::kDevClassBiometric, nullptr, nullptr,
                                              platform::kDigcfPresent);
    if (set == platform::kInvalidDevInfoSet) {
        return Inventory{{}, DetectionStatus::failed};
    }
    DeviceInfoSetGuard guard(api, set);
    Inventory inventory;
    for (std::uint32_t index = 0;; ++index) {
        // The index cap ends the walk as incomplete, keeping what was gathered, instead of walking
        // without bound.
        if (index == kMaxInventoryIndexes) {
            inventory.status = DetectionStatus::incomplete;
            return inventory;
        }
        // Checked before every device, so a cancel is noticed within one device's reads.
        if (auto going = check_detection_continues(cancel); !going) {
            return std::unexpected(going.error());
        }
        SpDevInfoData device;
        device.cb_size = sizeof(SpDevInfoData);
        if (api.enum_device_info(set, index, &device) == 0) {
            // Running out of items is the normal end; any other enumeration error keeps the items
            // found but marks the inventory incomplete.
            inventory.status = api.get_last_error() == platform::kErrorNoMoreItems
                                   ? DetectionStatus::ready
                                   : DetectionStatus::incomplete;
            return inventory;
        }
        const std::string manufacturer =
            read_registry_string_property(api, set, device, platform::kSpdrpMfg).value_or("");
        // Devices whose class GUID is not the biometric one are skipped.
        if (device.class_guid != platform::kDevClassBiometric) {
            continue;
        }
        const std::string provider =
            read_device_string_property(api, set, device, platform::kDevPropDriverProvider)
                .value_or("");
        const std::string version =
            read_device_string_property(api, set, device, platform::kDevPropDriverVersion)
                .value_or("");
        const DriverState state = driver_state_of(api, set, device);
        // build_hardware_item may decline a device; only the items it returns are kept.
        if (auto item = build_hardware_item(true, manufacturer, provider, version, state)) {
            inventory.hardware.push_back(std::move(*item));
        }
        // Reaching the item cap ends the walk as incomplete.
        if (inventory.hardware.size() == kMaxHardwareItems) {
            inventory.status = DetectionStatus::incomplete;
            return inventory;
        }
    }
}

ServiceState query_biometric_service(const DeviceInventoryApi& api) {
    const ServiceHandle manager =
        api.open_sc_manager(nullptr, nullptr, platform::kScManagerConnect);
    ServiceHandleGuard manager_guard(api, manager);
    // The guard already exists here, so returning on a failed open is safe: it ignores
    // kNoServiceHandle.
    if (manager == platform::kNoServiceHandle) {
        return service_state_from(std::nullopt);
    }
    const ServiceHandle service =
        api.open_service(manager, platform::kBiometricServiceName, platform::kServiceQueryStatus);
    ServiceHandleGuard service_guard(api, service);
    if (service == platform::kNoServiceHandle) {
        return service_state_from(std::nullopt);
    }
    // The bytes are copied into a real ServiceStatusProcess below rather than cast, which avoids
    // alignment and aliasing issues.
    std::array<std::uint8_t, sizeof(platform::ServiceStatusProcess)> buffer{};
    std::uint32_t needed = 0;
    if (api.query_service_status_ex(service, platform::kScStatusProcessInfo, buffer.data(),
                                    static_cast<std::uint32_t>(buffer.size()), &needed) == 0) {
        return service_state_from(std::nullopt);
    }
    platform::ServiceStatusProcess status;
    std::memcpy(&status, buffer.data(), sizeof status);
    return service_state_from(status.current_state);
}

std::expected<DetectionReport, std::string> detect_readers(const DetectionPorts& ports,
                                                           const DetectionCancel& cancel) {
    // Checked first, so an already-cancelled detection makes no platform call.
    if (auto going = check_detection_continues(cancel); !going) {
        return std::unexpected(going.error());
    }
    auto inventory = inventory_biometric_devices(ports.inventory, cancel);
    if (!inventory) {
        return std::unexpected(inventory.error());
    }
    const ServiceState service = query_biometric_service(ports.inventory);
    if (auto going = check_detection_continues(cancel); !going) {
        return std::unexpected(going.error());
    }
    // The units are asked for only while the service runs; otherwise the biometric side failed.
    std::optional<std::vector<records::ReaderDescription>> units;
    if (service == ServiceState::running) {
        // A failed listing leaves units empty, which stays distinct from a listing that found no
        // units.
        if (auto listed = enumerate_wbf_units(ports.winbio)) {
            units = std::move(*listed);
        }
    }
    if (auto going = check_detection_continues(cancel); !going) {
        return std::unexpected(going.error());
    }
    SecugenListingResult secugen =
        ports.secugen
            ? ports.secugen(cancel)
            : SecugenListingResult(std::unexpected(SecugenListingFailure::RuntimeUnavailable));
    if (auto going = check_detection_continues(cancel); !going) {
        return std::unexpected(going.error());
    }
    // A listing that stopped for cancellation is a cancelled detection, never a failed check.
    if (!secugen && secugen.error() == SecugenListingFailure::Cancelled) {
        return cancelled();
    }

    DetectionReport report;
    report.inventory = inventory->status;
    report.biometric_service = service;
    report.checks.push_back(
        {std::string(kWbfAdapter), wbf_check_state(units, service, inventory->hardware)});
    report.checks.push_back(
        {std::string(kSecugenAdapter), secugen_check_state(secugen, inventory->hardware)});
    // kNone stands in for a failed listing, so collect_detected_readers always receives two lists.
    static const std::vector<records::ReaderDescription> kNone;
    report.readers = collect_detected_readers(units ? *units : kNone, secugen ? *secugen : kNone);
    // The hardware is moved only after both check states have read it.
    report.hardware = std::move(inventory->hardware);
    return report;
}

}  // namespace bv::readers
