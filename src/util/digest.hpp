// One-shot message digests over OpenSSL EVP.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace bv {

using Sha256 = std::array<std::uint8_t, 32>;
using Sha1 = std::array<std::uint8_t, 20>;

Sha256 sha256(std::span<const std::uint8_t> data);
Sha1 sha1(std::span<const std::uint8_t> data);

}  // namespace bv
