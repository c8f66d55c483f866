// What every fuzz target shares: how a failed property ends the run, and a reader that takes
// typed values off the front of the fuzz bytes (so one input can build a whole record).
//
// A failed property prints which one and aborts; libFuzzer then saves the input, and the replay
// test names the file it was replaying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace bv::fuzz {

[[noreturn]] inline void fail(const char* property) {
    std::fprintf(stderr, "fuzz property failed: %s\n", property);
    std::abort();
}

inline void check(bool holds, const char* property) {
    if (!holds)
        fail(property);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes values off the front of the bytes; once they run out every value is zero or empty, so
// any input builds something.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}

    std::uint8_t byte() {
        if (rest_.empty())
            return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }

    bool flag() { return (byte() & 1) != 0; }

    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }

    std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }

    // A text of up to 255 bytes (its length comes first). `valid_text()` tells afterwards whether
    // every text taken so far was well-formed UTF-8.
    std::string text() {
        std::size_t n = byte();
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(out.size());
        all_valid_ = all_valid_ && is_valid_utf8(out);
        return out;
    }

    // Everything not yet taken.
    std::string_view rest() {
        std::string_view out = rest_;
        rest_ = {};
        return out;
    }

    bool valid_text() const { return all_valid_; }

  private:
    std::string_view rest_;
    bool all_valid_ = true;
};

}  // namespace bv::fuzz
