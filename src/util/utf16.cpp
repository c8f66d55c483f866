/*
 * Decodes UTF-16 code units into UTF-8 one unit at a time. A valid high/low pair is combined into
 * one code point above U+FFFF, and any lone surrogate is written as U+FFFD. Every other unit is
 * encoded as it stands, so no input makes decoding fail.
 */
#include "util/utf16.hpp"

namespace bv {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char16_t u) noexcept {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char16_t u) noexcept {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Encodes one code point in 1 to 4 bytes chosen by its range. Within this file it only receives
// non-surrogate values up to U+10FFFF, so the four-byte branch never sees more than 21 bits.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // Each unit yields at least one byte, so this size is a lower bound on the output.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (is_high_surrogate(u)) {
            if (i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
                // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                const char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                    (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                append_utf8(out, cp);
                // Skips the low surrogate just consumed.
                ++i;
            } else {
                // Only the high surrogate is replaced; the unit after it is still decoded on the
                // next pass.
                append_utf8(out, kReplacement);
            }
        } else if (is_low_surrogate(u)) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string_view utf16_field(const char16_t* field, std::size_t units) noexcept {
    std::size_t length = 0;
    // Stops at `units` even without a NUL, so at most `units` elements of `field` are read.
    while (length < units && field[length] != u'\0') {
        ++length;
    }
    return {field, length};
}

}  // namespace bv
