// UTF-8 well-formedness, checked wherever text enters a record from outside JSON.
#pragma once

#include <string_view>

namespace bv {

// Shortest-form UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace bv
