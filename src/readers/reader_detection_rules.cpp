/*
 * Turns what the system reports about biometric devices into the records of a detection report,
 * then writes those records as JSON. Outside manufacturer and provider texts are split into
 * lower-case ASCII words and matched against a fixed vendor table, so a device is shown only by a
 * table name or a fixed label. Node status, service state, the unit list and the SecuGen listing
 * are each reduced to one enum value by fixed precedence orders. The hardware items built here
 * feed both adapter checks, which read their driver states and adapter hints. No state is shared
 * between calls: every function works only on its arguments and the constant tables.
 */
#include "readers/reader_detection_rules.hpp"

#include <algorithm>
#include <array>

#include "platform/device_inventory.hpp"
#include "records/json_rules.hpp"
#include "util/utf16.hpp"

namespace bv::readers {
namespace {

// One vendor rule: `key` is lower-case words separated by single spaces, matched as a consecutive
// run; `name` is the only manufacturer text the report may carry for that vendor.
struct VendorRow {
    std::string_view key;
    std::string_view name;
};

// Matched in this order; the first row whose key words appear wins.
constexpr std::array<VendorRow, 16> kVendors{{
    {"secugen", "SecuGen"},
    {"digitalpersona", "DigitalPersona"},
    {"digital persona", "DigitalPersona"},
    {"mantra", "Mantra"},
    {"futronic", "Futronic"},
    {"zkteco", "ZKTeco"},
    {"suprema", "Suprema"},
    {"aratek", "Aratek"},
    {"integrated biometrics", "Integrated Biometrics"},
    {"anviz", "Anviz"},
    {"idemia", "IDEMIA"},
    {"goodix", "Goodix"},
    {"synaptics", "Synaptics"},
    {"elan", "ELAN"},
    {"validity", "Validity"},
    {"microsoft", "Microsoft"},
}};

// Both the fallback manufacturer and a sentinel: `build_hardware_item` compares against it to pick
// the generic device name.
constexpr std::string_view kUnidentified = "Unidentified manufacturer";

// ASCII only, so each byte of a multi-byte UTF-8 character fails this test and acts as a word
// separator.
bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Maximal runs of ASCII letters and digits, lower-cased. Any other byte (a non-ASCII character's
// bytes included) separates words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (is_ascii_word_char(c)) {
            current.push_back(ascii_lower(c));
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // Resets the moved-from string to a known empty state before the next word starts.
            current.clear();
        }
    }
    // Flushes the last word when the text ends on a letter or digit, e.g. "Digital-Persona" gives
    // ["digital", "persona"], which matches the "digital persona" row.
    if (!current.empty()) {
        words.push_back(std::move(current));
    }
    return words;
}

// Splits on single spaces; a key without a space gives one part, e.g. "integrated biometrics"
// gives ["integrated", "biometrics"].
std::vector<std::string_view> split_key(std::string_view key) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto space = key.find(' ');
        parts.push_back(key.substr(0, space));
        if (space == std::string_view::npos) {
            return parts;
        }
        key.remove_prefix(space + 1);
    }
}

// Matches whole words only, so "elantech" does not match the "elan" key, while "ELAN
// Microelectronics" does.
bool contains_run(const std::vector<std::string>& words, const std::vector<std::string_view>& key) {
    // A key with more words than the text can never match.
    if (key.size() > words.size()) {
        return false;
    }
    for (std::size_t start = 0; start + key.size() <= words.size(); ++start) {
        if (std::equal(key.begin(), key.end(),
                       words.begin() + static_cast<std::ptrdiff_t>(start))) {
            return true;
        }
    }
    return false;
}

// Accepts 1 to 48 characters of digits and dots: "10.0.19041.1" passes, while "1.2 beta" and ""
// fail. This is the only outside text copied into a report as it stands.
bool is_driver_version(std::string_view text) {
    return !text.empty() && text.size() <= 48 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
}

// With `secugen_only`, only items whose maker normalised to SecuGen count, since only those get
// the SecuGen adapter hint.
bool any_in_state(std::span<const HardwareItem> hardware, DriverState state, bool secugen_only) {
    return std::any_of(hardware.begin(), hardware.end(), [&](const HardwareItem& item) {
        return item.driver_state == state &&
               (!secugen_only || item.adapter_hint == std::optional<std::string>(kSecugenAdapter));
    });
}

// Keys are written in the order of the JSON form; the two optional members go through the writer's
// `optional` with a string callback.
void write_hardware_item(records::JsonWriter& w, const HardwareItem& item) {
    w.begin_object();
    w.key("name").string(item.name);
    w.key("manufacturer").string(item.manufacturer);
    w.key("driverProvider").string(item.driver_provider);
    w.key("driverVersion")
        .optional(item.driver_version,
                  [](records::JsonWriter& j, const std::string& v) { j.string(v); });
    w.key("driverState").string(driver_state_text(item.driver_state));
    w.key("adapterHint")
        .optional(item.adapter_hint,
                  [](records::JsonWriter& j, const std::string& v) { j.string(v); });
    w.end_object();
}

void write_adapter_check(records::JsonWriter& w, const AdapterCheck& check) {
    w.begin_object();
    w.key("adapter").string(check.adapter);
    w.key("state").string(detection_status_text(check.state));
    w.end_object();
}

// Encodes the text as one JSON string value, using the writer's own escaping.
std::string quoted(std::string_view text) {
    records::JsonWriter w;
    w.string(text);
    return w.take();
}

}  // namespace

// The first matching row wins, so table order decides ties: "Microsoft driver for SecuGen" gives
// SecuGen, because its row comes before Microsoft's.
std::optional<std::string_view> normalize_manufacturer(std::string_view text) {
    const auto words = words_of(text);
    for (const auto& row : kVendors) {
        if (contains_run(words, split_key(row.key))) {
            return row.name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> wide_property_text(std::span<const std::uint8_t> bytes) {
    // Rejects an odd byte count, fewer than 2 bytes (no room for the NUL unit) and more than 1,024
    // bytes.
    if (bytes.size() % 2 != 0 || bytes.size() < 2 || bytes.size() > kMaxPropertyBytes) {
        return std::nullopt;
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // Little-endian: the first byte is the low half, e.g. 41 00 00 00 gives the units 0x0041
        // and 0x0000, and so the text "A".
        units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    // Only the last unit must be NUL; any earlier NUL units stay in the text.
    if (units.back() != u'\0') {
        return std::nullopt;
    }
    units.pop_back();
    return utf16_to_utf8(units);
}

// Precedence: a failed node query, then the problem flag, then the driver key, then the started
// flag. A started node with no driver key is still "missing".
DriverState driver_state_from(const std::optional<NodeStatus>& node, bool has_driver_key) {
    if (!node) {
        return DriverState::unknown;
    }
    if ((node->status & platform::kDnHasProblem) != 0) {
        // Not-configured, reinstall and failed-install problems mean no usable driver; every other
        // problem code is "problem".
        switch (node->problem) {
            case platform::kCmProbNotConfigured:
            case platform::kCmProbReinstall:
            case platform::kCmProbFailedInstall:
                return DriverState::missing;
            default:
                return DriverState::problem;
        }
    }
    if (!has_driver_key) {
        return DriverState::missing;
    }
    // No problem and a driver key present, but not started, stays "unknown" rather than
    // "installed".
    return (node->status & platform::kDnStarted) != 0 ? DriverState::installed
                                                      : DriverState::unknown;
}

// Any reported state other than running, e.g. a pending start, counts as "stopped".
ServiceState service_state_from(std::optional<std::uint32_t> current_state) {
    if (!current_state) {
        return ServiceState::unavailable;
    }
    return *current_state == platform::kServiceRunning ? ServiceState::running
                                                       : ServiceState::stopped;
}

// Raw manufacturer and provider texts never reach the item: only table names, fixed labels or a
// version that passes `is_driver_version`.
std::optional<HardwareItem> build_hardware_item(bool class_match, std::string_view manufacturer,
                                                std::string_view provider, std::string_view version,
                                                DriverState state) {
    if (!class_match) {
        return std::nullopt;
    }
    const auto provider_name = normalize_manufacturer(provider);
    // The manufacturer text is preferred, and the provider is the fallback: manufacturer "Generic"
    // with provider "SecuGen Corporation" gives maker SecuGen, name "SecuGen biometric device" and
    // the SecuGen adapter hint.
    const std::string_view maker = normalize_manufacturer(manufacturer)
                                       .or_else([&] { return provider_name; })
                                       .value_or(kUnidentified);
    HardwareItem item;
    item.manufacturer = std::string(maker);
    item.name = maker == kUnidentified ? std::string("Biometric device")
                                       : std::string(maker) + " biometric device";
    if (provider_name) {
        item.driver_provider = std::string(*provider_name);
    } else {
        // An unmatched provider is shown as "Manufacturer driver" when the text was non-empty and
        // "Not reported" when it was empty.
        item.driver_provider = provider.empty() ? "Not reported" : "Manufacturer driver";
    }
    if (is_driver_version(version)) {
        item.driver_version = std::string(version);
    }
    item.driver_state = state;
    if (maker == "SecuGen") {
        item.adapter_hint = std::string(kSecugenAdapter);
    }
    return item;
}

// With no unit list, the service state decides, and a running service without a list means
// "failed". A non-empty list gives "ready" only if some unit is private-pool. An empty list falls
// back to the hardware: a missing or problem driver on any item, then none found, then
// "no-private-pool".
DetectionStatus wbf_check_state(const std::optional<std::vector<records::ReaderDescription>>& units,
                                ServiceState service, std::span<const HardwareItem> hardware) {
    if (!units) {
        switch (service) {
            case ServiceState::stopped:
                return DetectionStatus::service_stopped;
            case ServiceState::unavailable:
                return DetectionStatus::service_unavailable;
            case ServiceState::running:
                return DetectionStatus::failed;
        }
    }
    if (!units->empty()) {
        const bool any_private =
            std::any_of(units->begin(), units->end(),
                        [](const records::ReaderDescription& u) { return u.private_pool; });
        return any_private ? DetectionStatus::ready : DetectionStatus::no_private_pool;
    }
    if (any_in_state(hardware, DriverState::missing, false)) {
        return DetectionStatus::missing_driver;
    }
    if (any_in_state(hardware, DriverState::problem, false)) {
        return DetectionStatus::driver_problem;
    }
    return hardware.empty() ? DetectionStatus::not_detected : DetectionStatus::no_private_pool;
}

// A non-empty listing is "ready". Runtime-level failures are decided before any hardware state,
// and then driver states on SecuGen-hinted items. A successful but empty listing is
// "not-detected". Of the remaining failures, DriverProblem maps to "driver-problem", Disconnected
// to "not-detected" and any other kind to "failed".
DetectionStatus secugen_check_state(const SecugenListingResult& devices,
                                    std::span<const HardwareItem> hardware) {
    if (devices && !devices->empty()) {
        return DetectionStatus::ready;
    }
    if (!devices) {
        switch (devices.error()) {
            case SecugenListingFailure::RuntimeMissing:
                return DetectionStatus::runtime_missing;
            case SecugenListingFailure::RuntimeUnavailable:
                return DetectionStatus::runtime_unavailable;
            case SecugenListingFailure::NotSupported:
                return DetectionStatus::not_supported;
            default:
                break;
        }
    }
    if (any_in_state(hardware, DriverState::missing, true)) {
        return DetectionStatus::missing_driver;
    }
    if (any_in_state(hardware, DriverState::problem, true)) {
        return DetectionStatus::driver_problem;
    }
    if (devices) {
        return DetectionStatus::not_detected;
    }
    switch (devices.error()) {
        case SecugenListingFailure::DriverProblem:
            return DetectionStatus::driver_problem;
        case SecugenListingFailure::Disconnected:
            return DetectionStatus::not_detected;
        default:
            return DetectionStatus::failed;
    }
}

// Keeps the input order; units that are not in a private pool are dropped.
std::vector<records::ReaderDescription> keep_private_pool_units(
    std::span<const records::ReaderDescription> units) {
    std::vector<records::ReaderDescription> kept;
    std::copy_if(units.begin(), units.end(), std::back_inserter(kept),
                 [](const records::ReaderDescription& u) { return u.private_pool; });
    return kept;
}

// At most 256 in all, with the units first, so the cap cuts SecuGen devices before units: 250
// private units and 10 SecuGen devices give 256 readers, only 6 of them SecuGen.
std::vector<records::ReaderDescription> collect_detected_readers(
    std::span<const records::ReaderDescription> units,
    std::span<const records::ReaderDescription> secugen_devices) {
    std::vector<records::ReaderDescription> readers;
    for (const auto& unit : keep_private_pool_units(units)) {
        if (readers.size() == kMaxDetectedReaders) {
            return readers;
        }
        readers.push_back(label_detected_reader(unit));
    }
    for (const auto& device : secugen_devices) {
        if (readers.size() == kMaxDetectedReaders) {
            return readers;
        }
        readers.push_back(label_detected_reader(device));
    }
    return readers;
}

// Copies the reader and replaces only manufacturer, model and description with fixed or table
// texts, e.g. SecuGen id 3 gets the description "USB index 3". An unmatched manufacturer becomes
// "Manufacturer".
records::ReaderDescription label_detected_reader(const records::ReaderDescription& reader) {
    const bool secugen = reader.adapter == kSecugenAdapter;
    records::ReaderDescription labelled = reader;
    labelled.manufacturer = std::string(
        normalize_manufacturer(reader.manufacturer).value_or(std::string_view("Manufacturer")));
    labelled.model = secugen ? "FDx USB reader" : "Private-pool fingerprint reader";
    labelled.description =
        std::string(secugen ? "USB index " : "Windows unit ") + std::to_string(reader.id);
    return labelled;
}

// These texts are the values written into the JSON; the return after each switch is reached only
// for a value outside the enumerators.
std::string_view detection_status_text(DetectionStatus status) {
    switch (status) {
        case DetectionStatus::ready:
            return "ready";
        case DetectionStatus::not_detected:
            return "not-detected";
        case DetectionStatus::missing_driver:
            return "missing-driver";
        case DetectionStatus::driver_problem:
            return "driver-problem";
        case DetectionStatus::service_stopped:
            return "service-stopped";
        case DetectionStatus::service_unavailable:
            return "service-unavailable";
        case DetectionStatus::runtime_missing:
            return "runtime-missing";
        case DetectionStatus::runtime_unavailable:
            return "runtime-unavailable";
        case DetectionStatus::no_private_pool:
            return "no-private-pool";
        case DetectionStatus::not_supported:
            return "not-supported";
        case DetectionStatus::failed:
            return "failed";
        case DetectionStatus::incomplete:
            return "incomplete";
    }
    return "failed";
}

std::string_view driver_state_text(DriverState state) {
    switch (state) {
        case DriverState::installed:
            return "installed";
        case DriverState::missing:
            return "missing";
        case DriverState::problem:
            return "problem";
        case DriverState::unknown:
            return "unknown";
    }
    return "unknown";
}

std::string_view service_state_text(ServiceState state) {
    switch (state) {
        case ServiceState::running:
            return "running";
        case ServiceState::stopped:
            return "stopped";
        case ServiceState::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

std::string serialize_detection_report(const DetectionReport& report) {
    records::JsonWriter w;
    w.begin_object();
    w.key("version").unsigned_integer(report.version);
    w.key("platform").string(report.platform);
    w.key("inventory").string(detection_status_text(report.inventory));
    w.key("biometricService").string(service_state_text(report.biometric_service));
    w.key("hardware").begin_array();
    for (const auto& item : report.hardware) {
        write_hardware_item(w, item);
    }
    w.end_array();
    w.key("checks").begin_array();
    for (const auto& check : report.checks) {
        write_adapter_check(w, check);
    }
    w.end_array();
    // The reader list is inserted raw, not escaped, so `write_reader_descriptions_text` must
    // already give one complete JSON value.
    w.key("readers").raw(records::write_reader_descriptions_text(report.readers));
    w.end_object();
    return w.take();
}

std::string serialize_hardware_item(const HardwareItem& item) {
    records::JsonWriter w;
    write_hardware_item(w, item);
    return w.take();
}

std::string serialize_adapter_check(const AdapterCheck& check) {
    records::JsonWriter w;
    write_adapter_check(w, check);
    return w.take();
}

// Quoted, so each standalone enum form is the same JSON string that appears inside a report.
std::string serialize_detection_status(DetectionStatus status) {
    return quoted(detection_status_text(status));
}

std::string serialize_driver_state(DriverState state) {
    return quoted(driver_state_text(state));
}

std::string serialize_service_state(ServiceState state) {
    return quoted(service_state_text(state));
}

}  // namespace bv::readers
