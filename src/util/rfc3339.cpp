/*
 * Parses RFC 3339 date-times into a UTC `Instant` and formats Unix milliseconds back as text.
 * Calendar arithmetic uses `days_from_civil` and its inverse inside `format_rfc3339_millis`. The
 * parser checks fixed positions first (date, separator, time), then calendar ranges, then the
 * optional fraction and the zone. Only after converting to seconds does it decide whether a second
 * 60 is a real leap second. `floor_div` keeps times before 1970 in the right day and second.
 */
#include "util/rfc3339.hpp"

#include <cstdio>

namespace bv {
namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // Guards every read. On failure `out` is left untouched.
    if (pos + n > s.size())
        return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12. The caller's month test runs first by short-circuit.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Floor division for negative millisecond values.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // C++ division truncates toward zero. For example, -1500 / 1000 gives -1, corrected here to
    // -2, so -1500 ms is second -2 plus 500 ms.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Counts years from March so that the leap day ends the year. For 1970-01-01, y becomes 1969
    // and the month index 10, and the result is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The size test runs before any index past the year, so `s[4]` through `s[18]` are in range.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day)) {
        return std::nullopt;
    }
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;
    // Second 60 passes here at any hour and minute; the check after the offset narrows it.
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first fraction digit is worth 100,000,000 ns. After nine digits `scale` is 0, so
        // further digits add nothing.
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }
    // A zone is required, so text ending after the time or the fraction is refused.
    if (pos >= s.size())
        return std::nullopt;
    int offset_seconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        // `pos + 3 >= s.size()` makes sure `s[pos + 3]` exists before it is read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size())
        return std::nullopt;

    std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Subtracting the offset gives UTC: 10:00:00+05:30 becomes 04:30:00Z. For 23:59:60Z, `secs`
    // lands on the next midnight, so the check below requires `secs - 1` to be second 86399 of its
    // day. 23:59:60+01:00 is 22:59:60 UTC and is refused.
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
    // A leap second is inserted only as the last second of a UTC day: 23:59:60 once the offset
    // is applied. Any other second 60 names a time that never exists. It is held as the
    // following second.
    if (second == 60 && floor_div(secs - 1, 86400) * 86400 + 86399 != secs - 1)
        return std::nullopt;
    return Instant{secs, nanos};
}

std::string format_rfc3339_millis(std::int64_t unix_millis) {
    // Flooring keeps `millis` in 0 to 999 before 1970: -1 gives `secs` -1 and `millis` 999,
    // written 1969-12-31T23:59:59.999Z.
    std::int64_t secs = floor_div(unix_millis, 1000);
    int millis = static_cast<int>(unix_millis - secs * 1000);
    std::int64_t days = floor_div(secs, 86400);
    std::int64_t sod = secs - days * 86400;
    // civil_from_days
    std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    // `sod` is 0 to 86399 because `days` was floored.
    const unsigned hh = static_cast<unsigned>(sod / 3600) % 24;
    const unsigned mi = static_cast<unsigned>(sod / 60 % 60);
    const unsigned ss = static_cast<unsigned>(sod % 60);
    char buf[64];
    // The 64-byte buffer holds the 24 characters written for years 0000 to 9999 with room to
    // spare.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  static_cast<long long>(y), m % 100, d % 100, hh, mi, ss,
                  static_cast<unsigned>(millis) % 1000);
    return buf;
}

}  // namespace bv
