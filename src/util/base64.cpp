/*
 * Implements base64 and base64url over one encoder and one table-driven decoder, which differ only
 * in alphabet and padding, plus lower-case hex. `base64_decode` first requires a length that is a
 * multiple of four, then strips up to two trailing "=" and hands the rest to `decode_body`.
 * `base64url_decode` hands its text over whole, so any "=" fails as a character outside the table.
 * Each decode table is built on first use.
 */
#include "util/base64.hpp"

#include <array>

namespace bv {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
    std::string out;
    // Reserves room for the padded length. Unpadded output is shorter, so the reservation always
    // suffices.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes pack into 24 bits, which split into four 6-bit alphabet indexes.
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // One left-over byte gives two symbols: its top 6 bits, then its low 2 bits followed by
        // four zero bits.
        std::uint32_t v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        // Two left-over bytes, 16 bits, give three symbols; the last carries two zero bits.
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

std::array<int, 256> table_for(std::string_view alphabet) {
    std::array<int, 256> t{};
    // -1 marks every byte outside the alphabet, "=" included, so `decode_body` refuses it.
    t.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return t;
}

// Decodes unpadded symbols; `body` must not hold padding. Checks that unused bits are zero.
std::optional<Bytes> decode_body(std::string_view body, const std::array<int, 256>& t) {
    // A length of 1 modulo 4 would leave a single 6-bit symbol, too few to make a byte.
    if (body.size() % 4 == 1)
        return std::nullopt;
    Bytes out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = t[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        // Bits shifted past 32 are ones already emitted as bytes; only the low `bits` + 8 bits are
        // read again.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // The left-over bits (2 after three symbols, 4 after two) must be zero. "QQ==" decodes to the
    // byte 0x41, but "QR==" is refused, so each byte string has one spelling.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
    return encode(data, kStd, true);
}

std::optional<Bytes> base64_decode(std::string_view text) {
    static const auto table = table_for(kStd);
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    // Only the last two characters are examined. Any "=" left earlier in `body` is refused by
    // `decode_body` as outside the table. Empty text decodes to no bytes.
    if (!text.empty() && text.back() == '=')
        pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string_view body = text.substr(0, text.size() - pad);
    // A quantum with padding must hold 2 or 3 symbols; "x===" style texts are refused by the
    // body length check in decode_body (length % 4 == 1).
    return decode_body(body, table);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
    return encode(data, kUrl, false);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
    static const auto table = table_for(kUrl);
    // No multiple-of-four rule here: a length of 2 or 3 modulo 4 is the normal unpadded last
    // group.
    return decode_body(text, table);
}

std::string hex_lower(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // Writes the high nibble, then the low one, giving two characters per byte.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace bv
