// Parsing outside text into a JSON value: nesting deeper than kMaxJsonDepth is refused (a deep
// value would otherwise crash the process when it is destroyed or written), a repeated key keeps
// its last occurrence, and failures are values whose wording never quotes the input.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bv::records {

inline constexpr int kMaxJsonDepth = 128;

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);

}  // namespace bv::records
