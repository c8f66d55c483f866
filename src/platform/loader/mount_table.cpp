// The mounts this process sees (mount_table.hpp).
#include "platform/loader/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "util/unique_fd.hpp"

namespace bv::platform {
namespace {

// The fields of a line, split at single spaces (an escaped field holds none).
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(' ', start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos)
            return fields;
        start = end + 1;
    }
}

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// FUSE file systems, under every name the kernel gives them: "fuse", "fuse.<subtype>" (the
// subtype is the server's choice), "fuseblk" and "fuseblk.<subtype>".
bool fuse_type(std::string_view type) {
    for (std::string_view name : {"fuse", "fuseblk"}) {
        if (type == name || (type.starts_with(name) && type.substr(name.size()).starts_with('.')))
            return true;
    }
    return false;
}

// What a descriptor reads to its end; none when a read fails.
std::optional<std::string> read_to_end(const UniqueFd& fd) {
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// /proc/self/mountinfo whole; none when it cannot be read.
std::optional<std::string> mountinfo_text() {
    const UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return std::nullopt;
    return read_to_end(fd);
}

}  // namespace

std::optional<std::string> unescape_mount_field(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        unsigned value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            if (i + k >= field.size())
                return std::nullopt;
            const char digit = field[i + k];
            if (digit < '0' || digit > '7')
                return std::nullopt;
            value = value * 8 + static_cast<unsigned>(digit - '0');
        }
        if (value > 0xff)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
    const std::vector<std::string_view> fields = fields_of(line);
    // Six fields, the optional ones (each "tag[:value]", never "-"), the separator, three more.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
        if (fields[separator].empty())
            return std::nullopt;
        ++separator;
    }
    if (separator + 4 != fields.size())
        return std::nullopt;
    MountEntry entry;
    const auto id = decimal<std::uint64_t>(fields[0]);
    const auto parent = decimal<std::uint64_t>(fields[1]);
    const std::size_t colon = fields[2].find(':');
    if (!id || !parent || colon == std::string_view::npos)
        return std::nullopt;
    const auto major = decimal<std::uint32_t>(fields[2].substr(0, colon));
    const auto minor = decimal<std::uint32_t>(fields[2].substr(colon + 1));
    auto root = unescape_mount_field(fields[3]);
    auto point = unescape_mount_field(fields[4]);
    auto type = unescape_mount_field(fields[separator + 1]);
    auto source = unescape_mount_field(fields[separator + 2]);
    if (!major || !minor || !root || !point || !type || !source || fields[5].empty() ||
        type->empty()) {
        return std::nullopt;
    }
    entry.id = *id;
    entry.parent_id = *parent;
    entry.major = *major;
    entry.minor = *minor;
    entry.root = std::move(*root);
    entry.mount_point = std::move(*point);
    entry.type = std::move(*type);
    entry.source = std::move(*source);
    entry.super_options = std::string(fields[separator + 3]);
    return entry;
}

std::optional<std::string_view> mount_option(std::string_view options, std::string_view name) {
    std::optional<std::string_view> found;
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        const std::string_view option = options.substr(start, end - start);
        if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
            if (found)
                return std::nullopt;
            found = option.substr(name.size() + 1);
        }
        start = end + 1;
    }
    return found;
}

namespace {

// The mounts `path` may lie on: the one of its mount id when the kernel gives it, else every
// mount of its device; none when mountinfo cannot be read.
std::optional<std::vector<MountEntry>> mounts_of(const std::string& path) {
    struct statx seen {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &seen) != 0)
        return std::nullopt;
    const bool by_id = (seen.stx_mask & STATX_MNT_ID) != 0;
    const auto text = mountinfo_text();
    if (!text)
        return std::nullopt;
    std::vector<MountEntry> mounts;
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = std::min(text->find('\n', start), text->size());
        auto entry = parse_mountinfo_line(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        if (!entry)
            continue;
        const bool mine =
            by_id ? entry->id == seen.stx_mnt_id
                  : entry->major == seen.stx_dev_major && entry->minor == seen.stx_dev_minor;
        if (mine)
            mounts.push_back(std::move(*entry));
    }
    return mounts;
}

}  // namespace

MountOwner fuse_mount_owner(const std::string& path) {
    const auto mounts = mounts_of(path);
    if (!mounts || mounts->empty())
        return MountOwner::unknown;
    for (const MountEntry& entry : *mounts) {
        // Its server says who owns each file: the mount is root's only when its server is.
        if (fuse_type(entry.type) && mount_option(entry.super_options, "user_id") != "0")
            return MountOwner::not_roots;
    }
    return MountOwner::roots;
}

std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options) {
    std::vector<std::string> lower, upper;
    std::size_t start = 0;
    while (start <= super_options.size()) {
        const std::size_t end = std::min(super_options.find(',', start), super_options.size());
        const std::string_view option = super_options.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = option.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = option.substr(0, equals);
        const std::string_view value = option.substr(equals + 1);
        if (name == "lowerdir") {
            // The list as it was given, where a backslash escapes the next character (a colon in
            // a name); the kernel writes that backslash as \134, as it writes a backslash of a
            // name given another way, so which it is cannot be told: such a list is not read.
            if (value.find("\\134") != std::string_view::npos)
                return std::nullopt;
            std::size_t at = 0;
            while (at <= value.size()) {
                const std::size_t colon = std::min(value.find(':', at), value.size());
                if (colon > at) {
                    auto folder = unescape_mount_field(value.substr(at, colon - at));
                    if (!folder)
                        return std::nullopt;
                    lower.push_back(std::move(*folder));
                }
                at = colon + 1;
            }
        } else if (name == "lowerdir+" || name == "datadir+" || name == "upperdir") {
            auto folder = unescape_mount_field(value);
            if (!folder)
                return std::nullopt;
            (name == "upperdir" ? upper : lower).push_back(std::move(*folder));
        }
    }
    if (lower.empty())
        return std::nullopt;
    lower.insert(lower.end(), upper.begin(), upper.end());
    return lower;
}

std::optional<MountEntry> mount_of(const std::string& path) {
    auto mounts = mounts_of(path);
    if (!mounts || mounts->size() != 1)
        return std::nullopt;
    return std::move(mounts->front());
}

std::optional<std::vector<std::string>> overlay_layers_of(const std::string& path) {
    const auto mount = mount_of(path);
    if (!mount || mount->type != "overlay")
        return std::nullopt;
    return overlay_layers(mount->super_options);
}

}  // namespace bv::platform
