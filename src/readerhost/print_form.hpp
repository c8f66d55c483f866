// Whether a stored print has the form libfprint writes, checked before libfprint reads it.
// libfprint's reader trusts its input once the outer shape parses and ends the process (a GLib
// error) on much that does not fit, so a print is handed to it only when: it starts with "FP3";
// the rest is a GVariant of libfprint's print type in normal form (no overlapping or out-of-range
// offsets, every value of its declared type); its kind is a sensor-stored (raw) or image
// (minutiae) print; the finger is one libfprint names; the enrolment date is a valid day or
// libfprint's mark for none; a raw print carries its data boxed once more, and an image print
// carries minutiae lists whose three columns have the same length within libfprint's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::readerhost {

// libfprint's limit of minutiae in one image print's list.
inline constexpr std::size_t kMinutiaeMax = 200;

bool print_form_ok(std::span<const std::uint8_t> print);

// What names a raw print (one whose data is its driver's own, as a sensor keeps it) among a
// sensor's prints: its driver, its device id and that data, as one GVariant in normal form. Two
// raw prints have the same key exactly when libfprint counts them equal. None for a print of
// another kind or whose form fails the check above. Read with GLib alone: libfprint never reads
// the print for it.
std::optional<std::vector<std::uint8_t>> raw_print_key(std::span<const std::uint8_t> print);

// The key above of a print whose form says it is kept on its sensor; none for any other.
std::optional<std::vector<std::uint8_t>> sensor_print_key(std::span<const std::uint8_t> print);

// The user name a print of a sound form carries (libfprint's, as fp_print_get_username reads it);
// none for a print without one or whose form fails the check above. Read with GLib alone.
std::optional<std::string> print_user_name(std::span<const std::uint8_t> print);

// A raw print as one kept on its sensor: the same print with its form saying so (a sensor's own
// listing need not say it of the prints it lists), so that its key above is its raw key. None for
// a print of another kind or whose form fails the check above.
std::optional<std::vector<std::uint8_t>> sensor_kept_print(std::span<const std::uint8_t> print);

}  // namespace bv::readerhost
