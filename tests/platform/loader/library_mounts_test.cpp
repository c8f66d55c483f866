// What a folder's mount is made of, judged by the search rule as the folder itself is: an overlay
// by each layer the kernel names (every kind of layer, one that is no longer there, one given
// relative to the working folder), a file system on a loop device by its image file (its owner,
// its mode, its folder, the file deleted) and btrfs by each device it lists as its own. Real root
// mounts them in a child's mount namespace of its own, below a folder only root can change; the
// parent only starts the child and reports.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approved_set_fixture.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "private_mounts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"
#include "util/unique_fd.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr uid_t kAnotherUser = 65534;
const perms kShared = perms::owner_all | perms::group_read | perms::group_exec |
                      perms::others_read | perms::others_exec;
constexpr const char* kMountsFolder = "BV_TEST_MOUNTS_FOLDER";
constexpr const char* kMountsTable = "BV_TEST_MOUNTS_TABLE";

fs::path made_folder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, kShared);
    return folder;
}

void own(const fs::path& path, uid_t owner) {
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path << ": " << std::strerror(errno);
}

// The line the rule writes for `element` on LD_LIBRARY_PATH; empty when it passes.
std::string judged(const fs::path& element) {
    const auto refused = loader::folder_refusal(element.string());
    if (!refused)
        return "";
    return loader::describe_refusal({"LD_LIBRARY_PATH",
                                     element.string(),
                                     refused->folder,
                                     refused->fault,
                                     {},
                                     false,
                                     refused->through});
}

std::string holds(const fs::path& element) {
    return "LD_LIBRARY_PATH holds \"" + element.string() + "\": ";
}

// A tool of the system's folders, by its path (the children are started without a search).
std::string system_tool(const char* name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
            return std::string(folder) + name;
    }
    return {};
}

// An image file of `bytes`, made a file system of that type by its maker's `arguments`.
std::optional<std::string> make_image(const fs::path& image, std::uintmax_t bytes,
                                      const char* maker, const std::string& arguments) {
    const std::string tool = system_tool(maker);
    if (tool.empty())
        return std::string("no ") + maker + " to make an image with";
    std::ofstream(image.string()).close();
    fs::resize_file(image, bytes);
    const std::string command = tool + " " + arguments + " >/dev/null";
    if (std::system(command.c_str()) != 0)
        return command + " failed";
    return std::nullopt;
}

// A free loop device attached to `image`, let go of once nothing holds it (so once the file
// system on it is unmounted and its descriptor closed); none when there is none to be had.
std::optional<std::pair<std::string, UniqueFd>> attach_loop(const fs::path& image) {
    const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    // Another process may take the free device first.
    for (int attempt = 0; attempt < 20 && control.valid() && backing.valid(); ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        std::string device = "/dev/loop" + std::to_string(number);
        UniqueFd loop(::open(device.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (loop.valid() && ::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0)
            return std::pair{std::move(device), std::move(loop)};
    }
    return std::nullopt;
}

// Each kind of layer an overlay names, another user's in turn; a layer moved away after the
// mount; layers given relative to the working folder, as the kernel then shows them.
void overlay_cases(const fs::path& base) {
    const fs::path mounted = made_folder(base / "overlay");
    const fs::path first = made_folder(base / "first"), second = made_folder(base / "second");
    // The overlay's top shows its upper layer's owner: that layer is root's, the way to it not.
    const fs::path data = made_folder(base / "data"), upper = made_folder(base / "way/upper");
    const fs::path work = base / "work";
    made_folder(first / "lib");
    const fs::path element = mounted / "lib";
    const std::string through = ", a layer of the overlay " + mounted.string() + " lies on, ";
    const std::string all_kinds = "lowerdir+=" + first.string() + ",lowerdir+=" + second.string() +
                                  ",datadir+=" + data.string() + ",upperdir=" + upper.string() +
                                  ",workdir=" + work.string();
    const std::string listed = "lowerdir=" + first.string() + ":" + second.string() +
                               "::" + data.string() + ",upperdir=" + upper.string() +
                               ",workdir=" + work.string();
    struct Case {
        const char* name;
        std::string options;
        fs::path theirs;              // made another user's before the mount; empty: none
        std::function<void()> after;  // done once mounted, undone by `undo`
        std::function<void()> undo;
        std::string line;        // empty: the folder passes
        bool from_base = false;  // mounted from `base` as the working folder
    };
    const fs::path moved = base / "moved";
    const auto move_second = [&] { fs::rename(second, moved); };
    const auto move_back = [&] { fs::rename(moved, second); };
    const std::vector<Case> cases = {
        {"every layer root's", all_kinds, {}, {}, {}, ""},
        {"another user's lowerdir+ layer",
         all_kinds,
         second,
         {},
         {},
         holds(element) + second.string() + through + "is not root's"},
        {"another user's datadir+ layer",
         all_kinds,
         data,
         {},
         {},
         holds(element) + data.string() + through + "is not root's"},
        {"another user's way to the upper layer",
         all_kinds,
         upper.parent_path(),
         {},
         {},
         holds(element) + upper.parent_path().string() + through + "is not root's"},
        {"another user's layer in lowerdir's list",
         listed,
         second,
         {},
         {},
         holds(element) + second.string() + through + "is not root's"},
        {"another user's data-only layer in lowerdir's list",
         listed,
         data,
         {},
         {},
         holds(element) + data.string() + through + "is not root's"},
        {"a layer no longer there",
         all_kinds,
         {},
         move_second,
         move_back,
         holds(element) + second.string() + through + "cannot be examined"},
        {"layers given relative to the working folder",
         "lowerdir=first:second",
         {},
         {},
         {},
         holds(element) + "\"first\"" + through + "is relative, so where it lies cannot be told",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& layer : {first, second, data, upper.parent_path()})
            own(layer, 0);
        fs::remove_all(work);
        made_folder(work);
        if (!c.theirs.empty())
            own(c.theirs, kAnotherUser);
        const fs::path before = fs::current_path();
        if (c.from_base)
            fs::current_path(base);
        const int mounted_now =
            ::mount("overlay", mounted.c_str(), "overlay", 0, c.options.c_str());
        fs::current_path(before);
        ASSERT_EQ(mounted_now, 0) << c.options << ": " << std::strerror(errno);
        if (c.after)
            c.after();
        EXPECT_EQ(judged(element), c.line);
        if (c.undo)
            c.undo();
        ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

// The image file of an ext4 on a loop device: its owner, its mode, its folder, and the file
// deleted while mounted.
void loop_cases(const fs::path& base) {
    const fs::path content = made_folder(base / "content");
    made_folder(content / "lib");
    const fs::path images = made_folder(base / "images");
    const fs::path image = images / "disk.img";
    if (const auto why =
            make_image(image, 8u << 20, "mke2fs",
                       "-q -F -t ext4 -d '" + content.string() + "' '" + image.string() + "'")) {
        FAIL() << *why;
    }
    const fs::path mounted = made_folder(base / "ext4");
    const fs::path element = mounted / "lib";
    const std::string through =
        ", the image file of the loop device " + mounted.string() + " lies on, ";
    const fs::path kept = images / "kept.img";
    struct Case {
        const char* name;
        uid_t owner;
        perms mode;
        uid_t folder_owner;
        bool deleted;
        std::string line;
    };
    const perms readable =
        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    const Case cases[] = {
        {"root's alone", 0, readable, 0, false, ""},
        {"another user's", kAnotherUser, readable, 0, false,
         holds(element) + image.string() + through + "is not root's"},
        {"writable by its group", 0, readable | perms::group_write, 0, false,
         holds(element) + image.string() + through + "is writable by its group"},
        {"writable by others", 0, readable | perms::others_write, 0, false,
         holds(element) + image.string() + through + "is writable by others"},
        {"in another user's folder", 0, readable, kAnotherUser, false,
         holds(element) + images.string() + through + "is not root's"},
        {"deleted", 0, readable, 0, true,
         holds(element) + mounted.string() + " lies on a loop device whose image file " +
             image.string() + " was deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        own(image, c.owner);
        fs::permissions(image, c.mode);
        own(images, c.folder_owner);
        auto loop = attach_loop(image);
        ASSERT_TRUE(loop) << "no loop device could be had";
        ASSERT_EQ(::mount(loop->first.c_str(), mounted.c_str(), "ext4", MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        loop->second.close();
        if (c.deleted) {
            fs::create_hard_link(image, kept);
            fs::remove(image);
        }
        EXPECT_EQ(judged(element), c.line);
        if (c.deleted)
            fs::rename(kept, image);
        ASSERT_EQ(::umount2(mounted.c_str(), 0), 0) << std::strerror(errno);
    }
    own(images, 0);
}

// A btrfs of two devices on loop devices, mounted from the first: the second's image is another
// user's, and the mount's source does not name it.
void btrfs_case(const fs::path& base) {
    const fs::path images = made_folder(base / "images");
    const fs::path first = images / "first.img", second = images / "second.img";
    std::ofstream(first.string()).close();
    fs::resize_file(first, 128u << 20);
    if (const auto why = make_image(second, 128u << 20, "mkfs.btrfs",
                                    "-q -f '" + first.string() + "' '" + second.string() + "'")) {
        FAIL() << *why;
    }
    own(second, kAnotherUser);
    const fs::path mounted = made_folder(base / "btrfs");
    auto one = attach_loop(first);
    auto two = attach_loop(second);
    ASSERT_TRUE(one && two) << "no loop devices could be had";
    const std::string options = "device=" + two->first;
    ASSERT_EQ(::mount(one->first.c_str(), mounted.c_str(), "btrfs", MS_RDONLY, options.c_str()), 0)
        << std::strerror(errno);
    one->second.close();
    two->second.close();
    EXPECT_EQ(judged(mounted), holds(mounted) + second.string() +
                                   ", the image file of the loop device " + mounted.string() +
                                   " lies on, is not root's");
    ASSERT_EQ(::umount2(mounted.c_str(), 0), 0) << std::strerror(errno);
}

TEST(LibraryMountsChild, JudgesTheMountsTheParentNames) {
    const char* folder = std::getenv(kMountsFolder);
    const char* table = std::getenv(kMountsTable);
    if (folder == nullptr || table == nullptr)
        GTEST_SKIP() << "runs only as the child of the tests of what a mount is made of";
    const std::string name = table;
    if (name == "overlay")
        overlay_cases(folder);
    else if (name == "loop")
        loop_cases(folder);
    else if (name == "btrfs")
        btrfs_case(folder);
    else
        FAIL() << "no table " << name;
}

class LibraryMounts : public ::testing::Test {
  protected:
    // Runs the child on `table` in a mount namespace of its own, below a folder only root can
    // change.
    void run_child(const char* table) {
        if (!test::real_root())
            GTEST_SKIP() << "only real root may mount an overlay or a loop device here";
        const auto parent = test::roots_own_folder();
        if (!parent)
            GTEST_SKIP() << "no folder only root can change to make the test's folders in";
        const test::TempFolder base("bv-mounts", *parent);
        fs::permissions(base.path(), kShared);
        EXPECT_EQ(
            test::run_self_with("LibraryMountsChild.*",
                                {{kMountsFolder, base.path().string()}, {kMountsTable, table}},
                                test::private_mounts_launcher()),
            0)
            << "the child's failures are printed above";
    }
};

TEST_F(LibraryMounts, AnOverlayIsJudgedByEveryLayerItNames) {
    run_child("overlay");
}

TEST_F(LibraryMounts, AFileSystemOnALoopDeviceIsJudgedByItsImageFileAndItsFolder) {
    run_child("loop");
}

TEST_F(LibraryMounts, BtrfsIsJudgedByEachDeviceItListsAsItsOwn) {
    run_child("btrfs");
}

}  // namespace
}  // namespace bv::platform
