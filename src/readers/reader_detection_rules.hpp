// The pure rules of reader detection: the report's records and their JSON forms, the vendor-name
// table every outside manufacturer or provider text goes through, the decoding of a property
// value, the driver and service decisions, the two per-adapter diagnoses and the relabelling of
// the readers found.
//
// Promises:
// - No text that Windows or a driver reports reaches a report except a driver version made only
//   of digits and dots: manufacturer and provider texts become a table name or a fixed label.
// - `wide_property_text` answers only for an even byte count of 2 to 1,024 ending in a NUL unit;
//   its text is always valid UTF-8 (unpaired surrogates become U+FFFD; interior NULs are kept).
// - Every function here is total and calls nothing outside the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "readers/secugen_runtime.hpp"
#include "records/reader_description.hpp"

namespace bv::readers {

enum class DetectionStatus {
    ready,
    not_detected,
    missing_driver,
    driver_problem,
    service_stopped,
    service_unavailable,
    runtime_missing,
    runtime_unavailable,
    no_private_pool,
    not_supported,
    failed,
    incomplete,
};

enum class DriverState { installed, missing, problem, unknown };

enum class ServiceState { running, stopped, unavailable };

struct HardwareItem {
    std::string name;
    std::string manufacturer;
    std::string driver_provider;
    std::optional<std::string> driver_version;
    DriverState driver_state = DriverState::unknown;
    std::optional<std::string> adapter_hint;

    friend bool operator==(const HardwareItem&, const HardwareItem&) = default;
};

struct AdapterCheck {
    std::string adapter;
    DetectionStatus state = DetectionStatus::failed;

    friend bool operator==(const AdapterCheck&, const AdapterCheck&) = default;
};

struct DetectionReport {
    std::uint8_t version = 1;
    std::string platform = "windows";
    DetectionStatus inventory = DetectionStatus::failed;
    ServiceState biometric_service = ServiceState::unavailable;
    std::vector<HardwareItem> hardware;
    std::vector<AdapterCheck> checks;
    std::vector<records::ReaderDescription> readers;
};

// Why the SecuGen listing found no list: the SecuGen driver's own failure kinds.
using SecugenListingFailure = SecugenFailure;

using SecugenListingResult =
    std::expected<std::vector<records::ReaderDescription>, SecugenListingFailure>;

inline constexpr std::string_view kWbfAdapter = "windows-wbf-private";
inline constexpr std::string_view kSecugenAdapter = "secugen-fdx";
inline constexpr std::size_t kMaxHardwareItems = 64;
inline constexpr std::size_t kMaxDetectedReaders = 256;
inline constexpr std::size_t kMaxPropertyBytes = 1024;

// The table name of the first row whose key words appear, consecutively, among the text's words
// (runs of ASCII letters and digits, compared without ASCII case); none when no row matches.
std::optional<std::string_view> normalize_manufacturer(std::string_view text);

// A property value of UTF-16 units (little-endian) ending in a NUL unit, as UTF-8 without that
// last unit.
std::optional<std::string> wide_property_text(std::span<const std::uint8_t> bytes);

// What the configuration manager reported for a device node.
struct NodeStatus {
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
};

// The driver state of a device from its node status (none: the query failed) and whether its
// driver key is present.
DriverState driver_state_from(const std::optional<NodeStatus>& node, bool has_driver_key);

// The service state from the current state the service manager reported; none when opening the
// manager, opening the service or the query failed.
ServiceState service_state_from(std::optional<std::uint32_t> current_state);

// None when the device is not of the biometric class.
std::optional<HardwareItem> build_hardware_item(bool class_match, std::string_view manufacturer,
                                                std::string_view provider, std::string_view version,
                                                DriverState state);

// `units` is none when the unit list failed (or was not asked for).
DetectionStatus wbf_check_state(const std::optional<std::vector<records::ReaderDescription>>& units,
                                ServiceState service, std::span<const HardwareItem> hardware);
DetectionStatus secugen_check_state(const SecugenListingResult& devices,
                                    std::span<const HardwareItem> hardware);

std::vector<records::ReaderDescription> keep_private_pool_units(
    std::span<const records::ReaderDescription> units);
// The private-pool units in their order, then the SecuGen devices; the first 256, relabelled.
std::vector<records::ReaderDescription> collect_detected_readers(
    std::span<const records::ReaderDescription> units,
    std::span<const records::ReaderDescription> secugen_devices);
records::ReaderDescription label_detected_reader(const records::ReaderDescription& reader);

// The bare texts of the enums ("ready", "installed", "running", ...).
std::string_view detection_status_text(DetectionStatus status);
std::string_view driver_state_text(DriverState state);
std::string_view service_state_text(ServiceState state);

// JSON text, members in declaration order; an enum is written as its quoted text.
std::string serialize_detection_report(const DetectionReport& report);
std::string serialize_hardware_item(const HardwareItem& item);
std::string serialize_adapter_check(const AdapterCheck& check);
std::string serialize_detection_status(DetectionStatus status);
std::string serialize_driver_state(DriverState state);
std::string serialize_service_state(ServiceState state);

}  // namespace bv::readers
