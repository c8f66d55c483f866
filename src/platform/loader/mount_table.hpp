// The mounts this process sees, as the kernel lists them in /proc/self/mountinfo: one line per
// mount, "<id> <parent id> <major>:<minor> <root> <mount point> <options> [<optional fields>...]
// - <type> <source> <super options>", where a space, a tab, a line feed or a backslash inside a
// field is written as \ and three octal digits. The file is the kernel's, but what it says of a
// mount (its point, its source, its type's subtype) is text whoever made the mount chose, so it
// is read as outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::platform {

struct MountEntry {
    std::uint64_t id = 0;
    std::uint64_t parent_id = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string root;
    std::string mount_point;
    std::string type;
    std::string source;
    std::string super_options;  // as written: a comma-separated list
};

// One line of mountinfo (without its line feed), its fields' escapes read back; none when it is
// not one.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);

// A field of mountinfo with its escapes read back (\ and three octal digits stand for that byte);
// none when a backslash starts anything else.
std::optional<std::string> unescape_mount_field(std::string_view field);

// The value of the one `name=value` of a comma-separated option list; none when the list holds
// no such option, or more than one.
std::optional<std::string_view> mount_option(std::string_view options, std::string_view name);

// The mount that a path lies on: by its mount id when the kernel gives it (statx), else the one
// mount of its device; none when it cannot be told.
std::optional<MountEntry> mount_of(const std::string& path);

// Who a path's mount belongs to: by its mount id when the kernel gives it (statx), else every
// mount of its device must agree.
enum class MountOwner {
    roots,      // the mount is not of a file system whose server names owners, or its server
                // is root's (FUSE with user_id=0)
    not_roots,  // a FUSE file system whose server is another user's
    unknown,    // the mount cannot be found or read
};
MountOwner fuse_mount_owner(const std::string& path);

// The layers of an overlay as its super options name them: each folder of `lowerdir` (a list
// split at ':', where "\:" stands for a colon and an empty element for the start of the data-only
// layers), of `lowerdir+` and `datadir+`, then `upperdir`, their escapes read back; none when the
// options name no lower layer, or a name cannot be told for sure (a backslash in a list).
std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options);

// The layers of the overlay that `path` lies on, found by its mount id; none when that mount
// cannot be found or read, or names no layers as overlay_layers reads them.
std::optional<std::vector<std::string>> overlay_layers_of(const std::string& path);

}  // namespace bv::platform
