// Character-set predicates that several modules use to check identifiers and addresses. Each
// looks at bytes, not characters, and answers true as soon as one byte lies outside its set; the
// empty text answers false, so callers always pair a predicate with a length check (the
// `valid_*` helpers do both).
#pragma once

#include <string_view>

namespace bv::records {

// Letters, digits, "_" and "-".
bool has_invalid_reference_char(std::string_view text) noexcept;
// Letters, digits, ".", "_", "+" and "-".
bool has_invalid_email_local_char(std::string_view text) noexcept;
// Letters, digits, "-", "_" and ".".
bool has_invalid_serial_char(std::string_view text) noexcept;

// 1 to 64 bytes of the reference set.
bool valid_reference(std::string_view text) noexcept;
// 1 to 64 bytes of the e-mail local-part set.
bool valid_email_local(std::string_view text) noexcept;
// 1 to 15 bytes of the serial-number set.
bool valid_serial(std::string_view text) noexcept;

// Unicode White_Space: the one set every "blank" and "trimmed" rule of the program uses. Wider
// than std::isspace, which knows neither U+00A0 nor U+3000.
bool is_unicode_white_space(char32_t c) noexcept;
// True when the text is empty or holds only Unicode white space. Text that is not well-formed
// UTF-8 is never blank (it holds something other than white space).
bool is_blank(std::string_view text) noexcept;
// The text without leading and trailing Unicode white space. Text that is not well-formed UTF-8
// comes back unchanged.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace bv::records
