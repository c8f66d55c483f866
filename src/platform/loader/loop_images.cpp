#include "platform/loader/loop_images.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/loader/mount_table.hpp"
#include "util/unique_fd.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

// Far deeper than any real stack of devices (a partition of an encrypted volume of a logical
// volume of a RAID of partitions of loop devices is six).
constexpr int kMostDevicesWithin = 16;

// An attribute of sysfs, without the line feed that ends it; empty when it is not there; none
// when it cannot be read. An attribute is at most a page, read whole by one read.
std::optional<std::string> sysfs_text(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? std::optional<std::string>("") : std::nullopt;
    char buffer[4096];
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

// Adds the backing files of the loop devices at and below the block device whose sysfs folder is
// `device`; false when that cannot be told.
bool add_images_below(const fs::path& device, int depth, std::vector<std::string>& images) {
    if (depth > kMostDevicesWithin)
        return false;
    std::error_code error;
    const fs::path here = fs::canonical(device, error);
    if (error)
        return error == std::errc::no_such_file_or_directory;
    const auto backing = sysfs_text(here / "loop" / "backing_file");
    if (!backing)
        return false;
    if (!backing->empty())
        images.push_back(*backing);
    // A partition's device is its disk's folder, the one above it.
    const auto partition = sysfs_text(here / "partition");
    if (!partition)
        return false;
    if (!partition->empty() && !add_images_below(here.parent_path(), depth + 1, images))
        return false;
    // What a device-mapper or RAID device is made of.
    fs::directory_iterator made_of(here / "slaves", error);
    if (error)
        return error == std::errc::no_such_file_or_directory;
    for (; made_of != fs::directory_iterator(); made_of.increment(error)) {
        if (!add_images_below(made_of->path(), depth + 1, images))
            return false;
    }
    return !error;
}

fs::path block_device_folder(const std::string& sys, std::uint32_t major, std::uint32_t minor) {
    return fs::path(sys) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
}

// The sysfs folders of the devices of the btrfs file system `folder` lies on; none when they
// cannot be told.
std::optional<std::vector<fs::path>> btrfs_devices(const std::string& folder) {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    btrfs_ioctl_fs_info_args info{};
    if (!fd.valid() || ::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &info) != 0)
        return std::nullopt;
    // sysfs names the file system by its id as a UUID is written.
    char id[37];
    const auto* b = info.fsid;
    std::snprintf(id, sizeof id,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    std::vector<fs::path> devices;
    std::error_code error;
    fs::directory_iterator each(fs::path("/sys/fs/btrfs") / id / "devices", error);
    for (; !error && each != fs::directory_iterator(); each.increment(error))
        devices.push_back(each->path());
    if (error || devices.empty())
        return std::nullopt;
    return devices;
}

}  // namespace

std::optional<std::vector<std::string>> loop_images_below(std::uint32_t major, std::uint32_t minor,
                                                          const std::string& sys) {
    std::vector<std::string> images;
    if (!add_images_below(block_device_folder(sys, major, minor), 0, images))
        return std::nullopt;
    return images;
}

std::optional<std::vector<ImageFile>> images_of_mount(const MountEntry& mount,
                                                      const std::vector<fs::path>& own_devices,
                                                      const std::string& sys) {
    std::vector<fs::path> devices = own_devices;
    std::vector<ImageFile> images;
    // The source as the mount was given it: a block device, an image file, or a name that is
    // neither (tmpfs, a server's share). A link is judged as the image would be, and refused.
    struct stat source {};
    const bool there = mount.source.starts_with('/') && ::stat(mount.source.c_str(), &source) == 0;
    if (there && S_ISBLK(source.st_mode))
        devices.push_back(
            block_device_folder(sys, ::major(source.st_rdev), ::minor(source.st_rdev)));
    else if (there && S_ISREG(source.st_mode))
        images.push_back({mount.source, true});
    else if (mount.type == "erofs")
        return std::nullopt;
    std::vector<std::string> below;
    for (const fs::path& device : devices) {
        if (!add_images_below(device, 0, below))
            return std::nullopt;
    }
    for (std::string& image : below)
        images.push_back({std::move(image), false});
    return images;
}

std::optional<std::vector<ImageFile>> loop_images_of(const std::string& folder, std::uint32_t major,
                                                     std::uint32_t minor) {
    if (major != 0) {
        auto below = loop_images_below(major, minor);
        if (!below)
            return std::nullopt;
        std::vector<ImageFile> images;
        for (std::string& image : *below)
            images.push_back({std::move(image), false});
        return images;
    }
    // An anonymous device number: a file system of no device (tmpfs and the like), one that
    // numbers itself apart from its devices (btrfs), or one read straight from a file, which its
    // mount names.
    const auto mount = mount_of(folder);
    if (!mount)
        return std::nullopt;
    std::vector<fs::path> own_devices;
    if (mount->type == "btrfs") {
        auto found = btrfs_devices(folder);
        if (!found)
            return std::nullopt;
        own_devices = std::move(*found);
    }
    return images_of_mount(*mount, own_devices);
}

}  // namespace bv::platform
