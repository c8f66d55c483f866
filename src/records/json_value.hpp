// Parsing outside text into a JSON value: nesting deeper than kMaxJsonDepth is refused (a deep
// value would otherwise crash the process when it is destroyed or written), a repeated key keeps
// its last occurrence, a raw NUL byte anywhere or a leading byte order mark is refused, and
// failures are values whose wording never quotes the input.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bv::records {

inline constexpr int kMaxJsonDepth = 128;

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);

// Bytes the JSON library would pass over that are no part of JSON text: it stops at a raw NUL
// as if the text ended there (so "[]\0anything" would read as an empty array) and skips a
// leading UTF-8 byte order mark. Both are refused before any parse, on every road; the reason
// never quotes the text. An escaped "\u0000" inside a string is ordinary JSON and stays allowed.
std::expected<void, std::string> check_json_text_bytes(std::string_view text);

}  // namespace bv::records
