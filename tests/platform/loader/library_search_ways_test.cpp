// The ways to a folder the search rule follows as the kernel would: names given to the dynamic
// linker below glibc-hwcaps that lead elsewhere, a missing name followed by "..", loops and chains
// of links, what stands in place of glibc-hwcaps, the process file system mounted elsewhere, and a
// FUSE file system whose server calls every folder root's. The folders only root may change are
// made by the tests themselves: below a folder of root's alone, or in a mount namespace of a
// child's own where the way to the test's folders is made root's alone (so the tests run wherever
// the clone sits, as real root).
#include <dlfcn.h>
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approved_set_fixture.hpp"
#include "fuse_root_claims.hpp"
#include "namespace_root.hpp"
#include "platform/loader/library_loader.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "private_mounts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using LibraryLoader = test::ApprovedSetTest;
using fs::perms;

constexpr uid_t kAnotherUser = 65534;
const perms kShared = perms::owner_all | perms::group_read | perms::group_exec |
                      perms::others_read | perms::others_exec;

// A folder of root's as a child sees it (made by an ordinary user, it is root's in the child's
// user namespace).
fs::path made_folder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, kShared);
    return folder;
}

// A folder made one another user could change, as the test can make it: another user's as real
// root; otherwise (only real root can give a folder away) writable by others. Why the line says.
const char* spoil_why() {
    return test::real_root() ? "is not root's" : "is writable by others";
}
void spoil(const fs::path& folder) {
    if (test::real_root()) {
        ASSERT_EQ(::chown(folder.c_str(), kAnotherUser, kAnotherUser), 0) << folder;
    } else {
        fs::permissions(folder, perms::others_write, fs::perm_options::add);
    }
}

std::string refusal_line_start(const std::string& folder) {
    return std::string(program_invocation_short_name) + ": the libraries of " + folder +
           " were not loaded: ";
}

constexpr const char* kWaysFolder = "BV_TEST_WAYS_FOLDER";

// A processor with one level and the kernel's platform, so that the first folder glibc searches
// below an element is the same on every machine.
const loader::SearchedHardware kOneLevel = {
    {{"glibc-hwcaps/x86-64-v3", true}}, {"x86_64"}, "x86_64", {}};

TEST(LibrarySearchWays, TheRuleWalksAsTheKernelWouldWhatFollowsALinkOrAMissingName) {
    // As an ordinary user the test runs as root of a user namespace of its own, in a root of its
    // own where the way to the test's folder is root's, and another user's folders and files are
    // real root's bound over them. The folder is then this process's, made before the child runs
    // and removed after it (the child sees it bound where it lies, and could not remove it).
    std::optional<test::TempFolder> outside;
    if (::geteuid() != 0) {
        outside.emplace("bv-ways");
        ::setenv(kWaysFolder, outside->path().c_str(), 1);
    }
    const std::unique_ptr<const char, void (*)(const char*)> unset(
        kWaysFolder, [](const char* name) { ::unsetenv(name); });
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    std::optional<test::TempFolder> base;
    fs::path b;
    if (test::real_root()) {
        const auto parent = test::roots_own_folder();
        if (!parent)
            GTEST_SKIP() << "no folder only root can change to make the test's folders in";
        b = base.emplace("bv-ways", *parent).path();
    } else {
        b = std::getenv(kWaysFolder);
        if (const auto why = test::make_way_roots_alone({b}))
            FAIL() << *why;
    }
    fs::permissions(b, kShared);
    std::vector<fs::path> bound;
    const auto another_users = [&](const fs::path& path, const char* real_roots) {
        if (test::real_root()) {
            ASSERT_EQ(::chown(path.c_str(), kAnotherUser, kAnotherUser), 0) << path;
            return;
        }
        ASSERT_TRUE(test::make_another_users(path.string(), real_roots)) << path;
        bound.push_back(path);
    };
    const fs::path e = b / "lib";
    const std::string source = "the search path of libsgfplib.so";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path element;
        std::string description;  // empty: accepted
    };
    const auto chain = [&](int links) {
        return [&, links] {
            made_folder(e);
            for (int i = 0; i < links; ++i) {
                const fs::path to =
                    i + 1 < links ? fs::path("l" + std::to_string(i + 1)) : fs::path("lib");
                fs::create_directory_symlink(to, b / ("l" + std::to_string(i)));
            }
        };
    };
    const auto glibc_hwcaps_line = [&](const std::string& fault) {
        return source + " holds \"" + e.string() + "\", below which the dynamic linker searches " +
               (e / "glibc-hwcaps/x86-64-v3").string() + ": " + fault;
    };
    const std::vector<Case> cases = {
        {"a root's plain file named glibc-hwcaps, where glibc finds nothing",
         [&] {
             made_folder(e);
             test::write_file_bytes(e / "glibc-hwcaps", {});
         },
         e, ""},
        {"another user's file named glibc-hwcaps",
         [&] {
             made_folder(e);
             test::write_file_bytes(e / "glibc-hwcaps", {});
             another_users(e / "glibc-hwcaps", "/etc/passwd");
         },
         e, glibc_hwcaps_line((e / "glibc-hwcaps").string() + " is not a folder")},
        {"a root's link named glibc-hwcaps that leads to a folder others may write to",
         [&] {
             made_folder(e);
             fs::permissions(made_folder(b / "open"), perms::others_write, fs::perm_options::add);
             fs::create_directory_symlink(b / "open", e / "glibc-hwcaps");
         },
         e, glibc_hwcaps_line((b / "open").string() + " is writable by others")},
        {"a missing name, then \"..\" out of it and into another user's folder",
         [&] { another_users(made_folder(b / "u"), "/usr"); }, e / "missing/../../u",
         source + " holds \"" + (e / "missing/../../u").string() + "\": " + (b / "u").string() +
             " is not root's"},
        {"a root's file, then \"..\" out of it and into another user's folder",
         [&] {
             made_folder(e);
             test::write_file_bytes(e / "file", {});
             another_users(made_folder(b / "u"), "/usr");
         },
         e / "file/../../u",
         source + " holds \"" + (e / "file/../../u").string() + "\": " + (b / "u").string() +
             " is not root's"},
        {"a missing name, then \"..\" back into root's folder", [&] { made_folder(b / "u"); },
         e / "missing/../../u", ""},
        {"missing names all the way", [] {}, e / "missing/deeper/../../u", ""},
        {"a link to itself", [&] { fs::create_directory_symlink("loop", b / "loop"); }, b / "loop",
         source + " holds \"" + (b / "loop").string() + "\": " + (b / "loop").string() +
             " leads through more than 40 links (a loop of links, or a chain too long), which "
             "the kernel refuses to follow"},
        {"a chain of 40 links, as many as the kernel follows", chain(40), b / "l0", ""},
        {"a chain of 41 links", chain(41), b / "l0",
         source + " holds \"" + (b / "l0").string() + "\": " + (b / "l40").string() +
             " leads through more than 40 links (a loop of links, or a chain too long), which "
             "the kernel refuses to follow"},
    };
    loader::judge_as(kOneLevel);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& path : std::exchange(bound, {}))
            test::end_another_users(path.string());
        for (const auto& entry : fs::directory_iterator(b))
            fs::remove_all(entry.path());
        c.make();
        const auto refused = loader::search_paths_refusal({c.element.string()}, "/", source);
        if (c.description.empty()) {
            EXPECT_FALSE(refused) << loader::describe_refusal(*refused);
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(loader::describe_refusal(*refused), c.description);
    }
    for (const fs::path& path : bound)
        test::end_another_users(path.string());
    loader::judge_as(std::nullopt);
}

TEST(LibrarySearchWays, TheNamesGivenToTheDynamicLinkerAreReadAsItReadsItsOptions) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{"/lib64/ld-linux-x86-64.so.2", "/usr/bin/program"}, {}},
        {{"ld.so", "--glibc-hwcaps-prepend", "evil/deep", "program"}, {"evil/deep"}},
        {{"ld.so", "--glibc-hwcaps-prepend", ":../../u::x86-64-v3/../../../u:", "program"},
         {"../../u", "x86-64-v3/../../../u"}},
        // Every option the dynamic linker knows before it, with or without a value; of the lists
        // given, the last.
        {{"ld.so", "--library-path", "--glibc-hwcaps-prepend", "--inhibit-cache", "--argv0", "p",
          "--glibc-hwcaps-prepend", "a", "--list-diagnostics", "--glibc-hwcaps-prepend", "b",
          "program", "--glibc-hwcaps-prepend", "the program's own"},
         {"b"}},
        // Given twice, the last list alone counts, as glibc keeps it.
        {{"ld.so", "--glibc-hwcaps-prepend", "a:b", "--glibc-hwcaps-prepend", "c", "program"},
         {"c"}},
        // An option it does not know ends its options (it starts nothing then).
        {{"ld.so", "--unknown", "--glibc-hwcaps-prepend", "a", "program"}, {}},
        // Without a program after it, the value is none.
        {{"ld.so", "--glibc-hwcaps-prepend", "a"}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loader::hwcaps_prepended(c.arguments), c.names) << c.arguments.size();
}

// A child that loads the set of the folder it is given, in a mount namespace of its own where the
// way to its folders is root's alone, after setting what the parent asks (a FUSE file system
// mounted, a variable set), and checks the line the parent expects; then, where the parent says
// so, it moves to a folder and opens a name itself, which glibc's own search must answer with a
// planted copy: the folder the set was refused for is one glibc really reaches.
constexpr const char* kWaysChild = "BV_TEST_WAYS_CHILD";
constexpr const char* kWaysLine = "BV_TEST_WAYS_LINE";  // unset: the set loads
constexpr const char* kWaysFuse = "BV_TEST_WAYS_FUSE";  // "<folder>:<user>"
constexpr const char* kWaysSet = "BV_TEST_WAYS_SET";    // "<variable>=<value>"
constexpr const char* kWaysChdir = "BV_TEST_WAYS_CHDIR";
constexpr const char* kWaysOpen = "BV_TEST_WAYS_OPEN";
constexpr const char* kWaysNotReached = "BV_TEST_WAYS_NOT_REACHED";
// "<mount point>\n<lower>\n<upper>\n<work>": an overlay the child mounts first.
constexpr const char* kWaysOverlay = "BV_TEST_WAYS_OVERLAY";
// "<mount point>\n<image>\n<type>": the image the child mounts first through a loop device.
constexpr const char* kWaysLoop = "BV_TEST_WAYS_LOOP";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Mounts the image at `point` through a free loop device that lets go of it once unmounted; none
// when done, else why not.
std::optional<std::string> mount_through_loop(const std::string& image, const std::string& point,
                                              const std::string& type) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return "no /dev/loop-control";
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::optional<std::string> why = "no loop device could be configured";
    // Another process may take the free device first.
    for (int attempt = 0; attempt < 20 && why && backing >= 0; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        const std::string device = "/dev/loop" + std::to_string(number);
        const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0)
            continue;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            why = ::mount(device.c_str(), point.c_str(), type.c_str(), 0, nullptr) == 0
                      ? std::nullopt
                      : std::optional<std::string>("mounting " + device + " failed");
        }
        ::close(loop);
    }
    if (backing >= 0)
        ::close(backing);
    ::close(control);
    return why;
}

TEST(LoaderWaysChild, TheSetLoadsOrIsRefusedWithTheLineTheParentExpects) {
    const char* folder = std::getenv(kWaysChild);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the tests of the ways to a folder";
    if (const auto why = test::make_named_ways_roots_alone())
        FAIL() << *why;
    std::optional<test::FuseRootClaims> fuse;
    if (const char* at = std::getenv(kWaysFuse)) {
        const std::string text = at;
        const std::size_t colon = text.rfind(':');
        fuse.emplace(text.substr(0, colon), static_cast<uid_t>(std::stoul(text.substr(colon + 1))));
        ASSERT_TRUE(fuse->valid()) << *fuse->unavailable();
    }
    if (const char* overlay = std::getenv(kWaysOverlay)) {
        const auto parts = lines_of(overlay);
        ASSERT_EQ(parts.size(), 4u);
        const std::string options =
            "lowerdir=" + parts[1] + ",upperdir=" + parts[2] + ",workdir=" + parts[3];
        ASSERT_EQ(::mount("overlay", parts[0].c_str(), "overlay", 0, options.c_str()), 0)
            << std::strerror(errno);
    }
    if (const char* loop = std::getenv(kWaysLoop)) {
        const auto parts = lines_of(loop);
        ASSERT_EQ(parts.size(), 3u);
        if (const auto why = mount_through_loop(parts[1], parts[0], parts[2]))
            FAIL() << *why;
    }
    if (const char* set = std::getenv(kWaysSet)) {
        const std::string text = set;
        const std::size_t equals = text.find('=');
        ::setenv(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str(), 1);
    }
    const char* expected = std::getenv(kWaysLine);
    test::SecugenStandIn standin;
    {
        const test::StandinApproval approval(folder);
        ::testing::internal::CaptureStderr();
        auto loaded = load_approved_set(folder, approval.files());
        const std::string written = ::testing::internal::GetCapturedStderr();
        if (expected == nullptr) {
            EXPECT_TRUE(loaded) << static_cast<int>(loaded.error()) << ": " << written;
            return;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_TRUE(standin.calls(SGFAKE_LIBRARY_LOADED).empty());
        EXPECT_EQ(written, refusal_line_start(folder) + expected + "\n");
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    if (const char* chdir_to = std::getenv(kWaysChdir)) {
        ASSERT_EQ(::chdir(chdir_to), 0);
    }
    if (const char* name = std::getenv(kWaysOpen)) {
        void* planted = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(planted, nullptr) << ::dlerror();
        EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_PLANTED))
            << "glibc's own search does not reach the folder the set was refused for";
    }
    if (const char* name = std::getenv(kWaysNotReached)) {
        void* found = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED))
            << "glibc's own search reaches a folder the set was loaded beside";
        if (found != nullptr)
            ::dlclose(found);
    }
}

// The folders a child needs and the way to them made root's alone: the test program's (the
// stand-ins, the planted copies, the shapes) and the test's own.
class LoaderWays : public LibraryLoader {
  protected:
    void SetUp() override {
        test::copy_standins(folder_.path());
        fs::permissions(folder_.path(), kShared);
        program_ = fs::read_symlink("/proc/self/exe").parent_path();
        if (const auto why = test::roots_alone_unavailable({program_, folder_.path()}))
            GTEST_SKIP() << *why;
    }

    std::vector<std::pair<std::string, std::string>> child(std::string line) const {
        std::vector<std::pair<std::string, std::string>> variables = {
            {kWaysChild, dir_},
            {test::kRootsAloneFolders, program_.string() + ":" + dir_},
            {"LSAN_OPTIONS", leak_options()}};
        if (!line.empty())
            variables.emplace_back(kWaysLine, std::move(line));
        return variables;
    }

    // Started through the dynamic linker, the sanitizer's leak checker takes the dynamic linker
    // for the program and its lists of a library's dependencies for leaks of the program's.
    std::string leak_options() const {
        const fs::path suppressions = folder_.path() / "leaks-of-the-dynamic-linker";
        const std::string text = "leak:_dl_map_object_deps\n";
        test::write_file_bytes(suppressions, {text.begin(), text.end()});
        const char* given = std::getenv("LSAN_OPTIONS");
        return std::string(given != nullptr ? given : "") +
               ":suppressions=" + suppressions.string();
    }

    fs::path program_;
};

TEST_F(LoaderWays, ANameGivenBelowGlibcHwcapsIsJudgedWhereverItLeads) {
    // Started as `ld.so --glibc-hwcaps-prepend <name> program`, glibc searches
    // <folder>/glibc-hwcaps/<name> below each folder of its lists as the kernel walks it, a name
    // holding '/' or ".." included; the folder on LD_LIBRARY_PATH is root's.
    const std::string linker = test::dynamic_linker_path();
    ASSERT_FALSE(linker.empty());
    const fs::path b = folder_.path() / "ways";
    const fs::path e = b / "lib";
    const fs::path planted = test::planted_standin_folder() / "libsgextra.so";
    struct Case {
        const char* name;
        const char* given;   // the name given to the dynamic linker; none: started as it is
        fs::path element;    // on LD_LIBRARY_PATH; empty: none
        const char* made;    // below the element: made root's
        fs::path theirs;     // made another user's, holding a planted copy; empty: none
        std::string line;    // the line's description; empty: the set loads
        bool glibc_reaches;  // glibc loads the planted copy by name afterwards
        // Real root's folders only: the default folders are real root's, which root of a user
        // namespace sees as another user's (so a name given is refused below them for that).
        bool real_root_only = false;
        // A name given to the dynamic linker before `given`, which glibc forgets for it.
        const char* given_before = nullptr;
    };
    const auto searches = [&](const char* given, const fs::path& at_fault) {
        return "LD_LIBRARY_PATH holds \"" + e.string() +
               "\", below which the dynamic linker searches " +
               (e / "glibc-hwcaps" / given).string() + ": " + at_fault.string() + " " + spoil_why();
    };
    // Enough ".." to reach / from below any of the default folders (glibc searches below them too).
    const std::string out_of_defaults = "../../../../../../.." + (b / "u").string();
    const std::string first_default = system_library_folders().front();
    const std::vector<Case> cases = {
        {"a name holding '/'", "evil/deep", e, "glibc-hwcaps/evil", e / "glibc-hwcaps/evil/deep",
         searches("evil/deep", e / "glibc-hwcaps/evil/deep"), true},
        {"a name leading out with \"..\"", "../../u", e, "glibc-hwcaps", b / "u",
         searches("../../u", b / "u"), true},
        {"a level's name, then \"..\" out", "x86-64-v3/../../../u", e, "glibc-hwcaps/x86-64-v3",
         b / "u", searches("x86-64-v3/../../../u", b / "u"), true},
        {"a name leading out of a glibc-hwcaps that is missing", "../../u", e, "", b / "u",
         searches("../../u", b / "u"), false},
        {"a name leading out into a folder of root's",
         "../../u",
         e,
         "glibc-hwcaps",
         {},
         "",
         false,
         true},
        {"a name leading out of the dynamic linker's default folders",
         out_of_defaults.c_str(),
         {},
         "",
         b / "u",
         "the dynamic linker's default search path holds \"" + first_default + "\", below which " +
             "the dynamic linker searches " +
             (fs::path(first_default) / "glibc-hwcaps" / out_of_defaults).string() + ": " +
             (b / "u").string() + " is not root's",
         false,
         true},
        {"a name leading out, given before another name", "x86-64-v9", e, "glibc-hwcaps", b / "u",
         "", false, true, "../../u"},
        {"a missing name on LD_LIBRARY_PATH, then \"..\" out", nullptr, e / "missing/../../u", "",
         b / "u",
         "LD_LIBRARY_PATH holds \"" + (e / "missing/../../u").string() +
             "\": " + (b / "u").string() + " " + spoil_why(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.real_root_only && !test::real_root())
            continue;
        fs::remove_all(b);
        made_folder(b);
        made_folder(e / c.made);
        made_folder(b / "u");
        if (!c.theirs.empty()) {
            made_folder(c.theirs);
            fs::copy_file(planted, c.theirs / "libsgextra.so");
            spoil(c.theirs);
        }
        auto variables = child(c.line);
        if (!c.element.empty())
            variables.emplace_back("LD_LIBRARY_PATH", c.element.string());
        if (c.glibc_reaches)
            variables.emplace_back(kWaysOpen, "libsgextra.so");
        else if (!c.theirs.empty() && c.line.empty())
            variables.emplace_back(kWaysNotReached, "libsgextra.so");
        std::vector<std::string> launcher = test::private_mounts_launcher();
        if (c.given != nullptr) {
            launcher.push_back(linker);
            if (c.given_before != nullptr) {
                launcher.emplace_back("--glibc-hwcaps-prepend");
                launcher.emplace_back(c.given_before);
            }
            launcher.emplace_back("--glibc-hwcaps-prepend");
            launcher.emplace_back(c.given);
        }
        EXPECT_EQ(test::run_self_with("LoaderWaysChild.*", variables, launcher), 0)
            << "the child's failures are printed above";
    }
}

TEST_F(LoaderWays, TheProcessFileSystemMountedElsewhereIsRefusedAsProcIs) {
    // The process file system mounted at a folder of root's (in the child's own mount namespace,
    // before it starts): <folder>/self/cwd is the working folder of whoever looks.
    if (!test::real_root())
        GTEST_SKIP() << "the process file system's own folder is real root's, which root of a user "
                        "namespace sees as another user's: the rule refuses it for that first";
    const fs::path mounted = made_folder(folder_.path() / "proc-elsewhere");
    const fs::path element = mounted / "self/cwd";
    auto variables =
        child("LD_LIBRARY_PATH holds \"" + element.string() + "\": " + mounted.string() +
              " reaches into /proc, where a folder is another from one moment to "
              "the next");
    variables.emplace_back("LD_LIBRARY_PATH", element.string());
    variables.emplace_back(kWaysChdir, test::planted_standin_folder().string());
    variables.emplace_back(kWaysOpen, SGFAKE_PLANTED_ONLY_LIBRARY);
    std::vector<std::string> launcher = test::private_mounts_launcher();
    for (const char* word : {"sh", "-c", "mount -t proc proc \"$0\" && exec \"$@\""})
        launcher.emplace_back(word);
    launcher.push_back(mounted.string());
    const fs::path before = fs::current_path();
    fs::current_path("/");
    EXPECT_EQ(test::run_self_with("LoaderWaysChild.*", variables, launcher), 0)
        << "the child's failures are printed above";
    fs::current_path(before);
}

TEST_F(LoaderWays, AFuseFileSystemCallingItsFoldersRootsIsRootsOnlyWhenItsServerIs) {
    // A server that answers every node as a folder of root's, 0755: mounted for another user (as
    // that user's own server with allow_other is), and for root.
    if (!test::real_root())
        GTEST_SKIP() << "only real root may open /dev/fuse here and mount for another user";
    const fs::path mounted = made_folder(folder_.path() / "fuse");
    const fs::path element = mounted / "lib";
    struct Case {
        const char* name;
        uid_t server;
        std::string line;
    };
    const Case cases[] = {
        {"another user's server", kAnotherUser,
         "LTDL_LIBRARY_PATH holds \"" + element.string() + "\": " + mounted.string() +
             " lies on a FUSE file system whose server is not root's, and the server says who "
             "owns each folder there"},
        {"root's server", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto variables = child(c.line);
        variables.emplace_back(kWaysFuse, mounted.string() + ":" + std::to_string(c.server));
        variables.emplace_back(kWaysSet, "LTDL_LIBRARY_PATH=" + element.string());
        EXPECT_EQ(
            test::run_self_with("LoaderWaysChild.*", variables, test::private_mounts_launcher()), 0)
            << "the child's failures are printed above";
    }
}

TEST_F(LoaderWays, AnOverlayIsRootsOnlyWhenEachOfItsLayersIs) {
    // The overlay shows its upper folder (root's) at its top and the lower layer's lib/ (root's)
    // below it, while the lower layer itself is another user's: they may replace lib/ at will.
    if (!test::real_root())
        GTEST_SKIP() << "only real root may mount an overlay of another user's folder here";
    const fs::path mounted = made_folder(folder_.path() / "overlay");
    made_folder(mounted / "lib");  // so that glibc's list keeps the folder from the start
    const fs::path lower = made_folder(folder_.path() / "lower");
    made_folder(lower / "lib");
    fs::copy_file(test::planted_standin_folder() / "libsgextra.so", lower / "lib/libsgextra.so");
    const fs::path upper = made_folder(folder_.path() / "upper");
    const fs::path work = made_folder(folder_.path() / "work");
    const fs::path element = mounted / "lib";
    for (const bool theirs : {true, false}) {
        SCOPED_TRACE(theirs ? "another user's lower layer" : "root's layers");
        ASSERT_EQ(::chown(lower.c_str(), theirs ? kAnotherUser : 0, 0), 0);
        fs::remove_all(work);
        made_folder(work);
        auto variables = child(theirs ? "LD_LIBRARY_PATH holds \"" + element.string() +
                                            "\": " + lower.string() + ", a layer of the overlay " +
                                            mounted.string() + " lies on, is not root's"
                                      : "");
        variables.emplace_back(kWaysOverlay, mounted.string() + "\n" + lower.string() + "\n" +
                                                 upper.string() + "\n" + work.string());
        variables.emplace_back("LD_LIBRARY_PATH", element.string());
        if (theirs)
            variables.emplace_back(kWaysOpen, "libsgextra.so");
        EXPECT_EQ(
            test::run_self_with("LoaderWaysChild.*", variables, test::private_mounts_launcher()), 0)
            << "the child's failures are printed above";
    }
}

TEST_F(LoaderWays, AFileSystemOnALoopDeviceIsRootsOnlyWhenItsImageIs) {
    // An image whose folders its author wrote as root's, holding a planted copy in lib/: the
    // image file is another user's, as a user's disk image mounted for them is. ext4 numbers the
    // file system by its loop device; btrfs by an anonymous number of its own, so its devices are
    // found through the mount.
    if (!test::real_root())
        GTEST_SKIP() << "only real root may attach a loop device and mount it here";
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        GTEST_SKIP() << "no loop device can be had here: /dev/loop-control: "
                     << std::strerror(errno);
    const int free_device = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (free_device < 0)
        GTEST_SKIP() << "no loop device can be had here: " << std::strerror(errno);
    const fs::path content = made_folder(folder_.path() / "content");
    made_folder(content / "lib");
    fs::copy_file(test::planted_standin_folder() / "libsgextra.so", content / "lib/libsgextra.so");
    struct FileSystem {
        std::string type;
        std::string tool;  // its maker, in the system's folders
        std::string make;  // the maker's arguments before the image
        std::uintmax_t size;
    };
    const FileSystem file_systems[] = {
        {"ext4", "mke2fs", " -q -F -t ext4 -d '" + content.string() + "' ", 8u << 20},
        {"btrfs", "mkfs.btrfs", " -q -f --rootdir '" + content.string() + "' ", 128u << 20},
    };
    for (const FileSystem& system : file_systems) {
        SCOPED_TRACE(system.type);
        std::string tool;
        for (const std::string folder : {"/usr/sbin/", "/sbin/"}) {
            if (tool.empty() && ::access((folder + system.tool).c_str(), X_OK) == 0)
                tool = folder + system.tool;
        }
        if (tool.empty()) {
            ADD_FAILURE() << "no " << system.tool << " to make an image with";
            continue;
        }
        const fs::path image = folder_.path() / (system.type + ".img");
        {
            std::ofstream(image.string()).close();
            fs::resize_file(image, system.size);
        }
        const std::string make = tool + system.make + "'" + image.string() + "' >/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        const fs::path mounted = made_folder(folder_.path() / system.type);
        made_folder(mounted / "lib");  // so that glibc's list keeps the folder from the start
        const fs::path element = mounted / "lib";
        for (const bool theirs : {true, false}) {
            SCOPED_TRACE(theirs ? "another user's image" : "root's image");
            ASSERT_EQ(::chown(image.c_str(), theirs ? kAnotherUser : 0, 0), 0);
            fs::permissions(image, perms::owner_read | perms::owner_write | perms::group_read |
                                       perms::others_read);
            auto variables = child(theirs ? "LD_LIBRARY_PATH holds \"" + element.string() +
                                                "\": " + image.string() +
                                                ", the image file of the loop device " +
                                                mounted.string() + " lies on, is not root's"
                                          : "");
            variables.emplace_back(kWaysLoop,
                                   mounted.string() + "\n" + image.string() + "\n" + system.type);
            variables.emplace_back("LD_LIBRARY_PATH", element.string());
            if (theirs)
                variables.emplace_back(kWaysOpen, "libsgextra.so");
            EXPECT_EQ(test::run_self_with("LoaderWaysChild.*", variables,
                                          test::private_mounts_launcher()),
                      0)
                << "the child's failures are printed above";
        }
    }
}

}  // namespace
}  // namespace bv::platform
