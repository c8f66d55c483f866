// UTF-16 decoding of unit texts: the output is always valid UTF-8, and reading it back as code
// points gives the input with exactly its unpaired surrogates replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/utf16.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string input;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        input.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    const std::string out = bv::utf16_to_utf8(input);
    if (!bv::is_valid_utf8(out)) {
        __builtin_trap();
    }
    std::u16string expected;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char16_t u = input[i];
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < input.size() && input[i + 1] >= 0xDC00 && input[i + 1] <= 0xDFFF) {
            expected.push_back(u);
            expected.push_back(input[++i]);
        } else {
            expected.push_back(high || low ? char16_t{0xFFFD} : u);
        }
    }
    std::u16string back;
    bv::for_each_code_point(out, [&](char32_t cp) {
        if (cp >= 0x10000) {
            back.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            back.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            back.push_back(static_cast<char16_t>(cp));
        }
    });
    if (back != expected) {
        __builtin_trap();
    }
    return 0;
}
