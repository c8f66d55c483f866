// UUIDs: the four written forms read, one form written (36 lower-case hyphenated characters).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bv {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    bool is_nil() const noexcept;
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
    std::string to_string() const;
    // 32 lower-case hexadecimal digits, no hyphens.
    std::string to_simple() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Reads 36-character hyphenated, 32 hex digits, "{...}" (38) or "urn:uuid:..." (45, prefix in any
// letter case); hex digits in either case. The error names what was wrong, never the input.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// Random (version 4) from the system's cryptographic random source.
Uuid uuid_v4();
// Name-based with SHA-1 (version 5).
Uuid uuid_v5(const Uuid& namespace_id, std::string_view name);

}  // namespace bv
