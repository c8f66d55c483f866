// Device property values from the inventory: a value reads exactly when it is an even count of 2
// to 1,024 bytes ending in a NUL unit, and then as the UTF-16 decoding of the units before it
// (always valid UTF-8). Whatever the text, the hardware item and the relabelled reader carry only
// table names and fixed labels, and a driver version only when it is digits and dots; the verdict
// is stable.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "readers/reader_detection_rules.hpp"
#include "util/utf16.hpp"
#include "util/utf8.hpp"

namespace {

constexpr std::array<std::string_view, 15> kNames{
    "SecuGen", "DigitalPersona", "Mantra",   "Futronic",
    "ZKTeco",  "Suprema",        "Aratek",   "Integrated Biometrics",
    "Anviz",   "IDEMIA",         "Goodix",   "Synaptics",
    "ELAN",    "Validity",       "Microsoft"};

bool is_name(std::string_view text) {
    return std::find(kNames.begin(), kNames.end(), text) != kNames.end();
}

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bv::readers;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto text = wide_property_text(bytes);
    check(text == wide_property_text(bytes));
    const bool well_formed = size % 2 == 0 && size >= 2 && size <= kMaxPropertyBytes &&
                             data[size - 2] == 0 && data[size - 1] == 0;
    check(text.has_value() == well_formed);
    if (text) {
        std::u16string units;
        for (std::size_t i = 0; i + 2 < size; i += 2) {
            units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        }
        check(*text == bv::utf16_to_utf8(units));
        check(bv::is_valid_utf8(*text));
    }

    // The raw bytes as a driver's text too: only table names come out.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    for (const std::string& outside : {raw, text.value_or(std::string())}) {
        const auto name = normalize_manufacturer(outside);
        check(name == normalize_manufacturer(outside));
        check(!name || is_name(*name));
        const auto item =
            build_hardware_item(true, outside, outside, outside, DriverState::installed);
        check(item.has_value());
        check(is_name(item->manufacturer) || item->manufacturer == "Unidentified manufacturer");
        check(item->name == (item->manufacturer == "Unidentified manufacturer"
                                 ? std::string("Biometric device")
                                 : item->manufacturer + " biometric device"));
        check(is_name(item->driver_provider) || item->driver_provider == "Manufacturer driver" ||
              item->driver_provider == "Not reported");
        if (item->driver_version) {
            check(*item->driver_version == outside && outside.size() <= 48 &&
                  std::all_of(outside.begin(), outside.end(),
                              [](char c) { return (c >= '0' && c <= '9') || c == '.'; }));
        }
        bv::records::ReaderDescription reader{
            3, outside, outside, outside, std::string(kWbfAdapter), true};
        const auto labelled = label_detected_reader(reader);
        check(is_name(labelled.manufacturer) || labelled.manufacturer == "Manufacturer");
        check(labelled.description == "Windows unit 3");
    }
    return 0;
}
