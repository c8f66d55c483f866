// The image files behind the loop devices a file system lies on. A file system read from an image
// shows the owners the image's author wrote, so a folder there is no more root's than the image
// file is; the image may sit below other block devices (a partition of the loop device, a
// device-mapper or RAID device made of it: an encrypted or LVM image unlocked for its user) or
// under a file system with no device number of its own (btrfs names its devices apart).
//
// Read from sysfs (/sys/dev/block/<major>:<minor>, its "loop/backing_file", "partition" and
// "slaves/") and, for a file system on an anonymous device number, from the mount's source in
// /proc/self/mountinfo and btrfs's own list of its devices (/sys/fs/btrfs/<fsid>/devices). A file
// system mounted straight from an image file (erofs, with no loop device) names it as its source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/loader/mount_table.hpp"

namespace bv::platform {

// The backing files (as the kernel gives their paths) of every loop device below the block
// device `major`:`minor` (its partition's disk, the devices a device-mapper or RAID device is made
// of, and theirs in turn), read below `sys` (sysfs). Empty when none is a loop device, or the
// number is no block device; none when that cannot be told (sysfs cannot be read, or the devices
// nest deeper than any real stack).
std::optional<std::vector<std::string>> loop_images_below(std::uint32_t major, std::uint32_t minor,
                                                          const std::string& sys = "/sys");

// An image file a file system is read from: through a loop device, or straight from the file
// (its mount's source, as erofs mounts an image file with no loop device).
struct ImageFile {
    std::string path;
    bool straight = false;

    bool operator==(const ImageFile&) const = default;
};

// The image files of a file system on an anonymous device number (0:n), from its mount: those
// below the block devices it names (its source, when that is a block device, and `own_devices`,
// the sysfs folders of the devices a btrfs lists as its own), and its source itself when that is
// a regular file. None when that cannot be told (erofs, which reads a file or a device, whose
// source is neither).
std::optional<std::vector<ImageFile>> images_of_mount(
    const MountEntry& mount, const std::vector<std::filesystem::path>& own_devices,
    const std::string& sys = "/sys");

// The same for the file system `folder` lies on, whose device number is `major`:`minor`: the loop
// devices below it, or for an anonymous number, images_of_mount of its mount (for btrfs, with the
// devices it lists). None when that cannot be told.
std::optional<std::vector<ImageFile>> loop_images_of(const std::string& folder, std::uint32_t major,
                                                     std::uint32_t minor);

}  // namespace bv::platform
