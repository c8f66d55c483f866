// The terminal's device-information reader. Properties: the verdict is stable; an accepted
// document made at most the allowed reads and yields two trimmed, valid identity texts; a
// document type declaration is never accepted, whatever follows it; an unknown entity inside an
// identity field is always refused with the entity sentence and ignored outside the fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "readers/terminal_text.hpp"
#include "readers/terminal_xml.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace {

using bv::readers::parse_device_info_xml;
namespace s = bv::readers::identity_sentence;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

// An entity name drawn from the input: letters, digits and "_", starting with a letter.
std::string entity_name(std::string_view data) {
    std::string name;
    for (char c : data) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || (!name.empty() && (digit || c == '_')))
            name += c;
        if (name.size() == 32)
            break;
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);

    std::size_t reads = 0;
    const auto first = parse_device_info_xml(data, reads);
    check(reads <= bv::readers::kDeviceInfoReadMax + 1);
    const auto again = parse_device_info_xml(data);
    check(first.has_value() == again.has_value());
    if (first) {
        check(*first == *again);
        check(reads <= bv::readers::kDeviceInfoReadMax);
        check(bv::is_valid_utf8(data));
        for (const std::string& field : {first->serial_number, first->model}) {
            check(bv::readers::is_valid_terminal_text(field, bv::readers::kIdentityFieldMax));
            check(bv::records::trim_white_space(field) == field);
        }
    } else {
        check(first.error() == again.error());
    }

    for (const std::string prefix :
         {"<!DOCTYPE DeviceInfo>",
          "<?xml version=\"1.0\"?>\n<!DOCTYPE DeviceInfo [<!ENTITY e \"x\">]>"}) {
        const auto declared = parse_device_info_xml(prefix + std::string(data));
        check(!declared.has_value());
        if (bv::is_valid_utf8(data))
            check(declared.error() == s::kDocumentDeclaration);
    }

    const std::string name = entity_name(data);
    if (!name.empty() && name != "lt" && name != "gt" && name != "amp" && name != "apos" &&
        name != "quot") {
        const auto inside = parse_device_info_xml("<DeviceInfo><serialNumber>S&" + name +
                                                  ";</serialNumber><model>M</model></DeviceInfo>");
        check(!inside.has_value() && inside.error() == s::kUnsupportedEntity);
        const auto outside = parse_device_info_xml("<DeviceInfo>&" + name +
                                                   ";<serialNumber>S</serialNumber><model>M</model>"
                                                   "</DeviceInfo>");
        check(outside.has_value());
    }
    return 0;
}
