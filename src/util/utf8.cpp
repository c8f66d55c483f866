/*
 * Walks the bytes once. Each lead byte gives the number of continuation bytes and the allowed
 * range of the first one, and any byte outside these forms ends the check with false.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace bv {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint8_t lo = 0x80, hi = 0xBF;
        // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2; F5
        // and above fall to the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c == 0xE0) {
            extra = 2;
            // E0 followed by 80..9F would encode a value below U+0800 in three bytes, which is
            // overlong.
            lo = 0xA0;
        } else if (c >= 0xE1 && c <= 0xEC) {
            extra = 2;
        } else if (c == 0xED) {
            extra = 2;
            hi = 0x9F;  // no surrogates
        } else if (c >= 0xEE && c <= 0xEF) {
            extra = 2;
        } else if (c == 0xF0) {
            extra = 3;
            // F0 with 80..8F would be overlong; likewise F4 with 90 or more would exceed U+10FFFF.
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            extra = 3;
        } else if (c == 0xF4) {
            extra = 3;
            hi = 0x8F;
        } else {
            return false;
        }
        // The lead needs `extra` bytes after it. With `extra` = 2 and only two bytes left counting
        // the lead, end - p is 2 and the text is truncated.
        if (end - p <= extra)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (int i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += extra + 1;
    }
    return true;
}

}  // namespace bv
