// The dynamic linker's cache read from any bytes: the answer is stable, every path it gives is
// text of the file, and a cache laid out from the input's own pairs of names and paths (in the
// format ldconfig writes, alone or after the older format's entries) gives exactly the paths of
// the name asked for, in their order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/loader/linker_cache.hpp"

namespace {

using bv::fuzz::check;

void put_word(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// A cache of these entries, {name, path}, as ldconfig lays it out; `old` puts the older format's
// header and entries first.
std::vector<std::uint8_t> laid_out(const std::vector<std::pair<std::string, std::string>>& entries,
                                   bool old) {
    std::vector<std::uint8_t> prefix;
    if (old) {
        prefix.assign(16 + entries.size() * 12, 0);
        std::memcpy(prefix.data(), "ld.so-1.7.0", 11);
        put_word(prefix, 12, static_cast<std::uint32_t>(entries.size()));
        prefix.resize((prefix.size() + 7) & ~std::size_t{7}, 0);
    }
    std::vector<std::uint8_t> cache(48 + entries.size() * 24, 0);
    std::memcpy(cache.data(), "glibc-ld.so.cache1.1", 20);
    put_word(cache, 20, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = 48 + i * 24;
        put_word(cache, at, 0x0303);
        for (const auto& [offset, text] :
             {std::pair{at + 4, entries[i].first}, std::pair{at + 8, entries[i].second}}) {
            put_word(cache, offset, static_cast<std::uint32_t>(cache.size()));
            cache.insert(cache.end(), text.begin(), text.end());
            cache.push_back(0);
        }
    }
    prefix.insert(prefix.end(), cache.begin(), cache.end());
    return prefix;
}

std::string without_zeros(std::string text) {
    for (char& c : text) {
        if (c == '\0')
            c = '.';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::fuzz::Input input(data, size);
    const bool old = input.flag();
    const std::string name = without_zeros(input.text());
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        // A name that is the one asked for, or another.
        std::string entry_name = input.flag() ? name : without_zeros(input.text());
        std::string path = without_zeros(input.text());
        if (entry_name == name)
            expected.push_back(path);
        entries.emplace_back(std::move(entry_name), std::move(path));
    }
    const std::vector<std::uint8_t> cache = laid_out(entries, old);
    const auto found = bv::platform::cached_library_paths(cache, name);
    check(found.has_value() && *found == expected,
          "a cache laid out as ldconfig writes it gives exactly the paths of the name");

    // The rest of the input as a cache of its own.
    const std::string_view rest = input.rest();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                              rest.size());
    const auto read = bv::platform::cached_library_paths(bytes, name);
    check(read == bv::platform::cached_library_paths(bytes, name), "the answer is stable");
    if (read) {
        for (const std::string& path : *read) {
            check(rest.find(path + '\0') != std::string_view::npos,
                  "every path given is text of the file, ended by its zero byte");
        }
    }
    return 0;
}
