// Enrollment references from the page: a reference that reads names a template whose own
// reference is the input with its digits in lower case; the verdict is stable, and a refusal is
// one of the two fixed sentences (nothing of the input is echoed).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "readers/wbf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = bv::readers::parse_wbf_reference(text);
    const auto second = bv::readers::parse_wbf_reference(text);
    if (first.has_value() != second.has_value()) {
        __builtin_trap();
    }
    if (!first) {
        if (first.error() != bv::readers::kWbfNotAReferenceSentence &&
            first.error() != bv::readers::kWbfBadReferenceSentence) {
            __builtin_trap();
        }
        return 0;
    }
    bv::platform::WinBioIdentity identity;
    identity.type = bv::platform::kWinBioIdTypeGuid;
    identity.value.template_guid = *first;
    const auto made = bv::readers::wbf_enrollment_reference(identity, false);
    std::string lowered(text);
    for (char& c : lowered) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!made || made->reference != lowered || !text.starts_with("wbf-")) {
        __builtin_trap();
    }
    return 0;
}
