// One page value cached for a short time, kept as a protected record of JSON text:
// {"expires": <Unix seconds>, "value": <any JSON value>}. "value" is required (null is a value);
// undeclared keys are ignored. The value is written with object keys in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bv::records {

struct CachedPreference {
    std::int64_t expires = 0;
    nlohmann::json value;

    friend bool operator==(const CachedPreference&, const CachedPreference&) = default;
};

std::expected<CachedPreference, std::string> read_cached_preference_text(std::string_view text);
std::string write_cached_preference_text(const CachedPreference& preference);

}  // namespace bv::records
