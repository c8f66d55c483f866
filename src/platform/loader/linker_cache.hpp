// glibc's cache of library names (/etc/ld.so.cache, which ldconfig writes from root's
// configuration): the dynamic linker looks a bare name up there before its default folders, so a
// name it holds is found wherever the cache says, whatever those folders hold.
//
// Read from its bytes as untrusted input, in the format glibc 2.32 and later write ("glibc-ld.so.
// cache1.1": a header, entries of {flags, name offset, path offset, ..., hwcap}, then their
// strings; offsets from the header's start), alone or after the older format's entries, as older
// ldconfigs wrote both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::platform {

// The paths the cache gives for `name`, every entry of that name whatever machine it is for (more
// than glibc takes, never less); none when the bytes are not a cache of that format (a name or a
// path that leaves the file, an entry table larger than the file).
std::optional<std::vector<std::string>> cached_library_paths(std::span<const std::uint8_t> cache,
                                                             std::string_view name);

// The same read from `file`: nothing when there is no such file (glibc then has no cache); none
// when it cannot be read or read as a cache.
std::optional<std::vector<std::string>> cached_library_paths_of(
    std::string_view name, const std::string& file = "/etc/ld.so.cache");

}  // namespace bv::platform
