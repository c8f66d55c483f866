// Strict base64 and base64url codecs, and lower-case hex. Readers refuse anything but the one
// canonical spelling of a byte string, so a stored or signed text has exactly one form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Refuses a length that is not a multiple of 4, characters outside the alphabet, padding
// anywhere but at the end, and non-zero unused bits in the last character.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
// Refuses "=" padding, a length of 1 modulo 4 and non-zero unused bits.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> data);

}  // namespace bv
