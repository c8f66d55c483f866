// UTF-16 text from outside the program (biometric unit strings, device records) turned into
// UTF-8. Decoding never fails: every unpaired surrogate becomes U+FFFD, so the result is always
// valid UTF-8 (is_valid_utf8 holds) and can go into a record as it is.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// Decodes all of `text`, NULs included; a high surrogate as the last unit is unpaired.
std::string utf16_to_utf8(std::u16string_view text);

// The text of a fixed-size field: its units up to the first NUL, or all of them when there is
// none.
std::u16string_view utf16_field(const char16_t* field, std::size_t units) noexcept;

}  // namespace bv
