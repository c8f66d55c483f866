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
#include <span>

namespace bv::readerhost {

// libfprint's limit of minutiae in one image print's list.
inline constexpr std::size_t kMinutiaeMax = 200;

bool print_form_ok(std::span<const std::uint8_t> print);

}  // namespace bv::readerhost
