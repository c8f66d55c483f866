#include "util/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace bv {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // EVP_Digest only fails on allocation failure; that is a real fault, not an expected result.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        throw std::runtime_error("digest failed");
    }
    return out;
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> data) {
    return digest<32>(EVP_sha256(), data);
}
Sha1 sha1(std::span<const std::uint8_t> data) {
    return digest<20>(EVP_sha1(), data);
}

}  // namespace bv
