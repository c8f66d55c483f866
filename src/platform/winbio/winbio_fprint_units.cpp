// The unit records the port lists for the host's devices.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/winbio/winbio_fprint.hpp"
#include "util/utf8.hpp"

namespace bv::platform {
namespace {

// UTF-8 into a field of UTF-16 code units: a text that does not fit is cut before the first
// code point that does not, and a NUL follows only a shorter text. (The protocol's texts are
// valid UTF-8.)
void put_text(char16_t (&field)[kWinBioTextUnits], std::string_view text) {
    std::u16string units;
    bool full = false;
    for_each_code_point(text, [&](char32_t cp) {
        const std::size_t need = cp > 0xFFFF ? 2 : 1;
        if (full || units.size() + need > kWinBioTextUnits) {
            full = true;
            return;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (cp >> 10));
            units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
    });
    std::fill(std::begin(field), std::end(field), u'\0');
    std::copy(units.begin(), units.end(), field);
}

}  // namespace

std::vector<WinBioUnitSchema> fprint_unit_schemas(const std::vector<readerhost::Device>& devices) {
    constexpr std::size_t kUnitLimit = 256;
    std::vector<WinBioUnitSchema> schemas;
    for (const readerhost::Device& device : devices) {
        if (!device.openable || device.unit == 0)
            continue;
        if (schemas.size() == kUnitLimit)
            break;
        WinBioUnitSchema schema;
        schema.unit_id = device.unit;
        schema.pool_type = device.identifies ? kWinBioPoolPrivate : kWinBioPoolSystem;
        schema.biometric_factor = kWinBioTypeFingerprint;
        put_text(schema.device_instance_id, device.driver + ":" + device.device_id);
        put_text(schema.description, device.driver);
        put_text(schema.manufacturer, device.name);
        put_text(schema.model, device.name);
        schemas.push_back(schema);
    }
    return schemas;
}

WinBioUnitId fprint_unit_id(std::string_view driver_id, std::size_t ordinal) {
    return readerhost::unit_id_of(driver_id, ordinal);
}

}  // namespace bv::platform
