// The loop devices below a block device, read from a sysfs tree laid out as the kernel lays out
// /sys/dev/block and /sys/devices: a disk, a loop device and its partition, device-mapper devices
// made of loop devices and of each other; and the image of a file system read from the mount
// table as the kernel writes it.
#include "platform/loader/loop_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/loader/mount_table.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

class LoopImages : public ::testing::Test {
  protected:
    // A device's folder under devices/, named by the block device number in dev/block.
    fs::path device(const std::string& number, const fs::path& where) {
        const fs::path folder = sys_.path() / "devices" / where;
        fs::create_directories(folder);
        fs::create_directories(sys_.path() / "dev" / "block");
        fs::create_directory_symlink(fs::relative(folder, sys_.path() / "dev" / "block"),
                                     sys_.path() / "dev" / "block" / number);
        return folder;
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }
    static void made_of(const fs::path& device, const fs::path& part) {
        fs::create_directories(device / "slaves");
        fs::create_directory_symlink(fs::relative(part, device / "slaves"),
                                     device / "slaves" / part.filename());
    }
    std::optional<std::vector<std::string>> below(const std::string& number) {
        const auto colon = number.find(':');
        return loop_images_below(static_cast<std::uint32_t>(std::stoul(number.substr(0, colon))),
                                 static_cast<std::uint32_t>(std::stoul(number.substr(colon + 1))),
                                 sys_.path().string());
    }

    test::TempFolder sys_{"bv-sysfs"};
};

TEST_F(LoopImages, EveryLoopDeviceBelowADeviceIsFound) {
    device("8:0", "pci0000:00/block/sda");
    const fs::path sda1 = device("8:1", "pci0000:00/block/sda/sda1");
    write(sda1 / "partition", "1");
    const fs::path loop0 = device("7:0", "virtual/block/loop0");
    write(loop0 / "loop" / "backing_file", "/home/ana/disk.img");
    const fs::path loop0p1 = device("259:0", "virtual/block/loop0/loop0p1");
    write(loop0p1 / "partition", "1");
    const fs::path loop1 = device("7:1", "virtual/block/loop1");
    write(loop1 / "loop" / "backing_file", "/home/bo/crypt image.img");
    const fs::path detached = device("7:2", "virtual/block/loop2");
    fs::create_directories(detached / "loop");  // a loop device with no file attached
    const fs::path dm0 = device("253:0", "virtual/block/dm-0");
    made_of(dm0, loop1);
    const fs::path dm1 = device("253:1", "virtual/block/dm-1");
    made_of(dm1, dm0);
    made_of(dm1, sda1);
    made_of(dm1, loop0p1);

    const struct {
        const char* number;
        std::vector<std::string> images;
    } cases[] = {
        {"8:0", {}},                                                    // a disk
        {"8:1", {}},                                                    // its partition
        {"7:0", {"/home/ana/disk.img"}},                                // a loop device
        {"259:0", {"/home/ana/disk.img"}},                              // its partition
        {"7:2", {}},                                                    // nothing attached
        {"253:0", {"/home/bo/crypt image.img"}},                        // made of a loop device
        {"253:1", {"/home/bo/crypt image.img", "/home/ana/disk.img"}},  // of devices made of them
        {"8:9", {}},                                                    // no such block device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        auto found = below(c.number);
        ASSERT_TRUE(found);
        std::sort(found->begin(), found->end());
        auto expected = c.images;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(*found, expected);
    }
}

TEST_F(LoopImages, DevicesMadeOfEachOtherCannotBeTold) {
    // No real stack is a ring; a tree that makes one is not read as one that ends.
    const fs::path dm0 = device("253:0", "virtual/block/dm-0");
    const fs::path dm1 = device("253:1", "virtual/block/dm-1");
    made_of(dm0, dm1);
    made_of(dm1, dm0);
    EXPECT_FALSE(below("253:0"));
}

TEST_F(LoopImages, AFileSystemReadStraightFromAFileIsJudgedByThatFile) {
    // Mount tables laid out as the kernel writes them (erofs mounts an image file with no loop
    // device since Linux 6.12): the source a mount was given, its escapes read back, is its image
    // when it is a regular file; an erofs whose source is no file or device cannot be told.
    const fs::path image = sys_.path() / "vendor image.erofs";
    write(image, "");
    const fs::path loop0 = device("7:0", "virtual/block/loop0");
    write(loop0 / "loop" / "backing_file", "/home/ana/disk.img");
    const std::string escaped = sys_.path().string() + "/vendor\\040image.erofs";
    const struct {
        const char* name;
        std::string line;
        std::vector<fs::path> own_devices;
        std::optional<std::vector<ImageFile>> images;
    } cases[] = {
        {"erofs from an image file",
         "36 25 0:45 / /mnt/e ro,relatime - erofs " + escaped + " ro,user_xattr,acl",
         {},
         std::vector<ImageFile>{{image.string(), true}}},
        {"erofs from a file that is not there",
         "36 25 0:45 / /mnt/e ro,relatime - erofs /nowhere/vendor.erofs ro,user_xattr,acl",
         {},
         std::nullopt},
        {"erofs from neither a file nor a device",
         "36 25 0:45 / /mnt/e ro,relatime - erofs none ro,fsid=vendor",
         {},
         std::nullopt},
        {"a memory file system",
         "37 25 0:46 / /mnt/t rw,relatime - tmpfs tmpfs rw,size=1024k",
         {},
         std::vector<ImageFile>{}},
        {"btrfs with a device of its own on a loop device",
         "38 25 0:47 / /mnt/b rw,relatime - btrfs /nowhere/device rw,space_cache=v2",
         {loop0},
         std::vector<ImageFile>{{"/home/ana/disk.img", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mount = parse_mountinfo_line(c.line);
        ASSERT_TRUE(mount);
        EXPECT_EQ(images_of_mount(*mount, c.own_devices, sys_.path().string()), c.images);
    }
}

}  // namespace
}  // namespace bv::platform
