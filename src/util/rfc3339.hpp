// RFC 3339 date-times: a strict reader to a UTC instant, and the one form the program writes.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// A UTC instant as whole seconds since the Unix epoch plus nanoseconds, so every year from 0000
// to 9999 fits without overflow.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0 ..= 999'999'999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Full date, "T", "t" or a space, time with an optional fraction, then "Z"/"z" or "+hh:mm" /
// "-hh:mm". Impossible dates and times are refused; second 60 is read only where it is 23:59:60
// in UTC (after the offset) and is held as the following second. Fraction digits past
// nanoseconds are dropped.
std::optional<Instant> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for a Unix time in milliseconds; years 0000-9999.
std::string format_rfc3339_millis(std::int64_t unix_millis);

// Days since 1970-01-01 for a proleptic Gregorian date (no range check).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;

}  // namespace bv
