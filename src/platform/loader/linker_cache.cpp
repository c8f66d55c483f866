#include "platform/loader/linker_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/unique_fd.hpp"

namespace bv::platform {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
// The header: magic and version, the number of entries, the strings' size, flags, padding, the
// extensions' offset, three unused words.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kEntryBytes = 24;      // flags, name, path, an unused word, hwcap
constexpr std::size_t kOldHeaderBytes = 16;  // magic, padding, the number of entries
constexpr std::size_t kOldEntryBytes = 12;   // flags, name, path
// Far more than any system's libraries; a larger file is not read whole.
constexpr std::size_t kMostCacheBytes = 64u << 20;

std::optional<std::uint32_t> word_at(Bytes bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < 4)
        return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The string that starts at `at` and ends before a zero byte inside the bytes.
std::optional<std::string_view> string_at(Bytes bytes, std::size_t at) {
    if (at >= bytes.size())
        return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(bytes.data()) + at;
    const void* end = std::memchr(start, '\0', bytes.size() - at);
    if (end == nullptr)
        return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

bool starts_with(Bytes bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> cached_library_paths(Bytes cache, std::string_view name) {
    // After the older format's entries, at the next multiple of 8, when it comes first.
    if (starts_with(cache, kOldMagic)) {
        const auto old_entries = word_at(cache, 12);
        if (!old_entries)
            return std::nullopt;
        const std::uint64_t after =
            (kOldHeaderBytes + std::uint64_t{*old_entries} * kOldEntryBytes + 7) &
            ~std::uint64_t{7};
        if (after > cache.size())
            return std::nullopt;
        cache = cache.subspan(static_cast<std::size_t>(after));
    }
    if (!starts_with(cache, kMagic))
        return std::nullopt;
    const auto entries = word_at(cache, 20);
    if (cache.size() < kHeaderBytes || !entries ||
        (cache.size() - kHeaderBytes) / kEntryBytes < *entries) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < *entries; ++i) {
        const std::size_t at = kHeaderBytes + std::size_t{i} * kEntryBytes;
        const auto key = word_at(cache, at + 4);
        const auto value = word_at(cache, at + 8);
        const auto key_text = key ? string_at(cache, *key) : std::nullopt;
        const auto path = value ? string_at(cache, *value) : std::nullopt;
        if (!key_text || !path)
            return std::nullopt;
        if (*key_text == name)
            paths.emplace_back(*path);
    }
    return paths;
}

std::optional<std::vector<std::string>> cached_library_paths_of(std::string_view name,
                                                                const std::string& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? std::optional<std::vector<std::string>>(std::in_place)
                               : std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uintmax_t>(st.st_size) > kMostCacheBytes) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return cached_library_paths(bytes, name);
}

}  // namespace bv::platform
