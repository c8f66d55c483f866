// The saved reader list's rules on any decrypted record text: the verdict does not change when
// asked twice, a list that passes survives a write and read unchanged and still passes, and the
// public view of every saved profile never names a private member. The same bytes as a display
// name: a name that passes is UTF-8 without control characters and not blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "readers/reader_profiles.hpp"
#include "records/reader_profiles.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace {

void check_name(std::string_view text) {
    if (!bv::readers::is_valid_reader_name(text))
        return;
    if (!bv::is_valid_utf8(text) || bv::records::is_blank(text) || text.size() > 4 * 120)
        abort();
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            abort();
    }
}

void check_list(std::string_view text) {
    auto list = bv::records::read_reader_profiles_text(text);
    if (!list)
        return;
    const auto first = bv::readers::verify_reader_profiles(*list);
    if (first != bv::readers::verify_reader_profiles(*list))
        abort();
    if (!first)
        return;
    auto again =
        bv::records::read_reader_profiles_text(bv::records::write_reader_profiles_text(*list));
    if (!again || *again != *list || !bv::readers::verify_reader_profiles(*again))
        abort();
    for (const auto& profile : list->readers) {
        const auto view = bv::readers::reader_profile_view(*list, profile);
        for (const char* hidden : {"username", "password", "caCertificatePem", "expectedSerial"})
            if (view.contains(hidden))
                abort();
        if (view.at("deviceId") != bv::records::profile_device_id(profile).to_string())
            abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_name(text);
    check_list(text);
    return 0;
}
