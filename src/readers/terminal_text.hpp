// What the terminal modules share about the text they read: the rule every value a terminal
// setup or a terminal gives must meet, byte tests of ASCII, and the form of a failure (one fixed
// sentence).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace bv::readers {

// Not empty, not only Unicode white space, at most `limit` bytes of UTF-8, and no character below
// U+0020 or in U+007F to U+009F.
bool is_valid_terminal_text(std::string_view text, std::size_t limit);

// Byte tests of the ASCII letters and digits, never of the locale: the address rules and the HTTP
// headers are written in bytes.
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A failed step: its one fixed sentence.
inline std::unexpected<std::string> terminal_failure(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace bv::readers
