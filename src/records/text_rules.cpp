/*
 * Implements the byte-set predicates and the Unicode white-space helpers. The three
 * `has_invalid_*` predicates share `any_outside`, which accepts a byte that is an ASCII letter or
 * digit or that the set's lambda accepts. The `valid_*` helpers add the non-empty rule and a
 * byte-length bound. `is_blank` and `trim_white_space` first require well-formed UTF-8 and then
 * walk code points with `for_each_code_point`.
 */
#include "records/text_rules.hpp"

#include "util/utf8.hpp"

namespace bv::records {
namespace {

// Spelled as ranges rather than `std::isalnum`, so no locale can widen the set and no byte of 0x80
// or above passes.
bool is_alnum(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <typename Extra>
bool any_outside(std::string_view text, Extra extra) noexcept {
    for (char ch : text) {
        // Converted to unsigned char so that bytes 0x80 and above compare as 128 to 255 instead of
        // as negative values.
        auto c = static_cast<unsigned char>(ch);
        if (!is_alnum(c) && !extra(c))
            return true;
    }
    return false;
}

}  // namespace

bool has_invalid_reference_char(std::string_view text) noexcept {
    return any_outside(text, [](unsigned char c) { return c == '_' || c == '-'; });
}

bool has_invalid_email_local_char(std::string_view text) noexcept {
    return any_outside(
        text, [](unsigned char c) { return c == '.' || c == '_' || c == '+' || c == '-'; });
}

bool has_invalid_serial_char(std::string_view text) noexcept {
    return any_outside(text, [](unsigned char c) { return c == '-' || c == '_' || c == '.'; });
}

bool valid_reference(std::string_view text) noexcept {
    // Lengths count bytes. For example, "ab-1" passes, "a b" fails on the space and 65 letters
    // fail on length.
    return !text.empty() && text.size() <= 64 && !has_invalid_reference_char(text);
}

bool valid_email_local(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 64 && !has_invalid_email_local_char(text);
}

bool valid_serial(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 15 && !has_invalid_serial_char(text);
}

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view text) noexcept {
    if (!is_valid_utf8(text))
        return false;
    bool blank = true;
    // Once a code point outside the set is seen, the flag stays false for the rest of the walk.
    // Empty text runs no step and stays blank.
    for_each_code_point(text, [&](char32_t c) { blank = blank && is_unicode_white_space(c); });
    return blank;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    if (!is_valid_utf8(text))
        return text;
    // Byte offsets of the first code point that is not white space and of the end of the last.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t at = 0;
    for_each_code_point(text, [&](char32_t c) {
        const auto b = static_cast<unsigned char>(text[at]);
        // The code point's byte length comes from its lead byte. This holds because the text
        // passed `is_valid_utf8`, so `at` lands on a lead byte each time. For example, U+3000
        // starts with 0xE3 and gives 3.
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (!is_unicode_white_space(c)) {
            // `begin` still equal to `text.size()` means no code point outside the white-space set
            // has been seen yet.
            if (begin == text.size())
                begin = at;
            end = at + len;
        }
        at += len;
    });
    // Empty text, or text of only white space, leaves `begin` at the size and `end` at 0, which
    // gives an empty view. For " ab ", `begin` is 1 and `end` is 3. The result points into the
    // caller's text.
    return begin >= end ? std::string_view{} : text.substr(begin, end - begin);
}

}  // namespace bv::records
