// The image files behind the loop devices a file system lies on. A file system read from an image
// shows the owners the image's author wrote, so a folder there is no more root's than the image
// file is; the image may sit below other block devices (a partition of the loop device, a
// device-mapper or RAID device made of it: an encrypted or LVM image unlocked for its user) or
// under a file system with no device number of its own (btrfs names its devices apart).
//
// Read from sysfs (/sys/dev/block/<major>:<minor>, its "loop/backing_file", "partition" and
// "slaves/") and, for a file system on an anonymous device number, from the mount's source in
// /proc/self/mountinfo and btrfs's own list of its devices (/sys/fs/btrfs/<fsid>/devices).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv::platform {

// The backing files (as the kernel gives their paths) of every loop device below the block
// device `major`:`minor` (its partition's disk, the devices a device-mapper or RAID device is made
// of, and theirs in turn), read below `sys` (sysfs). Empty when none is a loop device, or the
// number is no block device; none when that cannot be told (sysfs cannot be read, or the devices
// nest deeper than any real stack).
std::optional<std::vector<std::string>> loop_images_below(std::uint32_t major, std::uint32_t minor,
                                                          const std::string& sys = "/sys");

// The same for the file system `folder` lies on, whose device number is `major`:`minor`: for an
// anonymous number (0:n), the block devices its mount names (its source, when that is a block
// device; and for btrfs, each device of the file system). None when that cannot be told.
std::optional<std::vector<std::string>> loop_images_of(const std::string& folder,
                                                       std::uint32_t major, std::uint32_t minor);

}  // namespace bv::platform
