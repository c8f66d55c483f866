/*
 * Converts 16-byte UUIDs to and from text. parse_uuid picks a form by length alone and hands the
 * 32 or 36 digits to one of two decoders. Generation fills the bytes from the random source or
 * from SHA-1, then stamps the version and variant bits.
 */
#include "util/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv {
namespace {

// Returns the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Folds case for ASCII letters only; bytes outside A-Z must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::expected<Uuid, std::string> parse_hex32(std::string_view digits) {
    Uuid u;
    // Reads digits[0..31], so it relies on parse_uuid having checked that the length is 32.
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(digits[2 * i]);
        int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::unexpected("invalid character: expected a hexadecimal digit");
        // Two digits make one byte, the first as the high half: "a5" gives 10 * 16 + 5 = 0xA5.
        u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

// Decodes the digits in place as it checks them: a queue of hundreds of records holds thousands
// of UUIDs, and copying each one's digits out first was a fifth of the read.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view text) {
    // Expects exactly 36 characters, a length checked by parse_uuid. Positions 8, 13, 18 and 23
    // must be hyphens, and the other 32 are hex digits, counted by `nibble`.
    Uuid u;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_slot) {
            if (text[i] != '-')
                return std::unexpected("invalid group: expected a hyphen");
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0)
            return std::unexpected("invalid character: expected a hexadecimal digit");
        auto& byte = u.bytes[nibble / 2];
        // An even nibble sets the byte to its high half, overwriting the zero start; the odd one
        // ORs in the low half, so "0f" ends as 0x0F.
        byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
        ++nibble;
    }
    return u;
}

}  // namespace

bool Uuid::is_nil() const noexcept {
    for (auto b : bytes) {
        if (b != 0)
            return false;
    }
    return true;
}

std::string Uuid::to_simple() const {
    return hex_lower(bytes);
}

std::string Uuid::to_string() const {
    std::string h = to_simple();
    // Cuts groups of 8, 4, 4, 4 and 12 digits from the 32-character simple form.
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
           '-' + h.substr(20);
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    switch (text.size()) {
        case 32:
            return parse_hex32(text);
        case 36:
            return parse_hyphenated(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') {
                return std::unexpected("invalid braces: expected \"{\" and \"}\" around the UUID");
            }
            // Checks both braces, then parses the 36 characters between them as the hyphenated
            // form.
            return parse_hyphenated(text.substr(1, 36));
        case 45:
            // The prefix is 9 characters, leaving 36 for the hyphenated form, and its letters
            // compare in any case.
            if (!ascii_iequals(text.substr(0, 9), "urn:uuid:")) {
                return std::unexpected("invalid prefix: expected \"urn:uuid:\"");
            }
            return parse_hyphenated(text.substr(9));
        default:
            // Only the length is reported, never the text itself.
            return std::unexpected("invalid length: expected 32, 36, 38 or 45 characters, found " +
                                   std::to_string(text.size()));
    }
}

Uuid uuid_v4() {
    Uuid u;
    // RAND_bytes returns 1 on success; any other result throws rather than yield an id from
    // unfilled bytes.
    if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
        throw std::runtime_error("system random source failed");
    }
    // The high half of byte 6 becomes the version, 4; the top two bits of byte 8 become 10, the
    // RFC 4122 variant.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

Uuid uuid_v5(const Uuid& namespace_id, std::string_view name) {
    Bytes input(namespace_id.bytes.begin(), namespace_id.bytes.end());
    input.insert(input.end(), name.begin(), name.end());
    // Hashes the namespace bytes followed by the name, then keeps only the first 16 of the
    // digest's 20 bytes.
    Sha1 h = sha1(input);
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i)
        u.bytes[i] = h[i];
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

}  // namespace bv
