#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "approved_set_fixture.hpp"
#include "namespace_root.hpp"
#include "platform/loader/elf_dependencies.hpp"
#include "platform/loader/library_loader.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "private_mounts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using LibraryLoader = test::ApprovedSetTest;
using MembersOpensByName = test::MembersOpensByNameTest;

// An environment variable set while it lives; what was there before comes back after.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

using test::real_root;
using test::roots_own_folder;

// The line a refused set writes on standard error, up to the description of its cause.
std::string refusal_line_start(const std::string& folder) {
    return std::string(program_invocation_short_name) + ": the libraries of " + folder +
           " were not loaded: ";
}

TEST(LibrarySearchPaths, OnlyFoldersOnlyRootCanChangeAreTrusted) {
    if (test::in_namespace_root())
        GTEST_SKIP() << "root of a user namespace sees no folder of the real root as root's";
    const test::TempFolder mine("bv-search");
    const std::string fd_folder = "/proc/self/fd";
    struct Case {
        std::string text;
        std::string origin;
        bool trusted;
    };
    const Case cases[] = {
        {"/usr/lib", fd_folder, true},
        {"/usr/lib:/lib", fd_folder, true},
        {"/lib/../usr/lib", fd_folder, true},
        {"/usr/lib/no-such-folder-below-roots", fd_folder, true},
        {"$ORIGIN", fd_folder, true},
        {"${ORIGIN}", fd_folder, true},
        {"$ORIGIN/../../../tmp", fd_folder, false},
        {"$ORIGIN", "/usr/lib", true},
        {"$ORIGIN/..", "/usr/lib", true},
        {"$ORIGIN", mine.path().string(), false},
        {"$LIB", fd_folder, false},
        {"", fd_folder, false},
        {"/usr/lib:", fd_folder, false},
        {"usr/lib", fd_folder, false},
        {"/tmp", fd_folder, false},
        {mine.path().string(), fd_folder, false},
        {(mine.path() / "below").string(), fd_folder, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loader::search_paths_trusted({c.text}, c.origin), c.trusted)
            << c.text << " from " << c.origin;
    }
}

TEST_F(LibraryLoader, ARefusalSaysOnStandardErrorWhichElementRefusedAndWhy) {
    test::copy_standins(folder_.path());
    const std::string image = digest_in_folder("libsgimage.so");
    // Folders of every kind the rule refuses, made below a folder only root can change (so that
    // the rule stops at them) where the test can make them so: as real root.
    std::optional<test::TempFolder> roots;
    if (real_root()) {
        if (const auto parent = roots_own_folder())
            roots.emplace("bv-search-line", *parent);
    }
    const auto made = [&](const char* name, fs::perms perms) {
        const fs::path folder = roots->path() / name;
        fs::create_directory(folder);
        fs::permissions(folder, perms);
        return folder.string();
    };
    struct Case {
        const char* name;
        const char* variable;
        std::string value;
        std::string description;  // what the line says after its start
    };
    std::vector<Case> cases = {
        {"an empty element, as `export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/x` makes it when unset",
         "LD_LIBRARY_PATH", ":/opt/vendor/lib",
         "LD_LIBRARY_PATH holds an empty element, which stands for the working folder"},
        {"a relative element", "LTDL_LIBRARY_PATH", "lib/vendor",
         "LTDL_LIBRARY_PATH holds \"lib/vendor\", a relative folder, found from the working "
         "folder"},
        {"a folder in /proc, which is the working folder of whoever looks", "LD_LIBRARY_PATH",
         "/proc/self/cwd",
         "LD_LIBRARY_PATH holds \"/proc/self/cwd\": /proc/self/cwd reaches into /proc, where a "
         "folder is another from one moment to the next"},
        {"a C1 control as a byte and in UTF-8, and a right-to-left override", "LTDL_LIBRARY_PATH",
         "lib\x9b"
         "31m\xc2\x9b\xe2\x80\xaeq",
         "LTDL_LIBRARY_PATH holds \"lib\\x9b31m\\xc2\\x9b\\xe2\\x80\\xaeq\", a relative "
         "folder, found from the working folder"},
        {"an element too long to show whole", "LTDL_LIBRARY_PATH", std::string(100'000, 'a'),
         "LTDL_LIBRARY_PATH holds \"" + std::string(loader::kMostShownOfAText, 'a') +
             "\"... (cut from 100000 bytes), a relative folder, found from the working folder"},
    };
    if (roots) {
        using fs::perms;
        const std::string others = made("others", perms::owner_all | perms::others_all);
        const std::string group = made("group", perms::owner_all | perms::group_all);
        const std::string theirs = made("theirs", perms::owner_all);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        const std::string below = made("roots", perms::owner_all) + "/lib";
        fs::create_directory(below);
        fs::permissions(below, perms::owner_all | perms::others_all);
        cases.push_back(
            {"a folder others may write to", "LTDL_LIBRARY_PATH", "/usr/lib:" + others,
             "LTDL_LIBRARY_PATH holds \"" + others + "\": " + others + " is writable by others"});
        cases.push_back(
            {"a folder its group may write to", "LD_LIBRARY_PATH", group,
             "LD_LIBRARY_PATH holds \"" + group + "\": " + group + " is writable by its group"});
        cases.push_back(
            {"a folder of another user", "LTDL_LIBRARY_PATH", theirs + "/lib",
             "LTDL_LIBRARY_PATH holds \"" + theirs + "/lib\": " + theirs + " is not root's"});
        cases.push_back(
            {"a root folder's folder others may write to", "LD_LIBRARY_PATH", below,
             "LD_LIBRARY_PATH holds \"" + below + "\": " + below + " is writable by others"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable variable(c.variable, c.value);
        ::testing::internal::CaptureStderr();
        auto loaded = load_one("libsgimage.so", image);
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_EQ(written, refusal_line_start(dir_) + c.description + "\n");
    }
    if (!roots)
        GTEST_SKIP() << "only the empty and the relative element: folders only root can change "
                        "are made as real root";
}

TEST_F(LibraryLoader, ALibraryLoadedBeforeTheSetIsJudgedByItsSearchPathAsOneLoadedForIt) {
    // libsgimage.so, which the main library needs, loaded before the set from the system's
    // folders: once as the stand-in carries no search path (it answers the name), once built with
    // the DT_RUNPATH "$ORIGIN/user-libs", a folder of a user's, and once loaded as the need of
    // another library, which carries the DT_RPATH "$ORIGIN": the dynamic linker searches that too
    // for the names libsgimage.so opens, and its folder is the test's, not root's alone.
    test::copy_standins(folder_.path());
    const fs::path system = folder_.path() / "system";
    fs::create_directories(system / "user-libs");
    fs::copy_file(test::shape_file("before-rpath", "libsgbefore.so"), system / "libsgbefore.so");
    const auto files =
        standin_set({"libsgfpamx.so", "libsgnfiq.so", "libsgfplib.so", "libsgfdu03.so"});
    const LoadRules rules{.system_folders = {system.string()}};
    const fs::path image = system / "libsgimage.so";
    struct Case {
        const char* name;
        fs::path file;
        const char* opened;   // the library the program loads before the set
        std::string refusal;  // how the line starts after the set's folder; empty: the set loads
    };
    const Case cases[] = {
        {"without a search path", folder_.path() / "libsgimage.so", "libsgimage.so", ""},
        {"with a DT_RUNPATH to a user's folder", test::shape_file("image-runpath", "libsgimage.so"),
         "libsgimage.so",
         "the search path of " + image.string() + " holds \"$ORIGIN/user-libs\": "},
        {"loaded by a library with a DT_RPATH to a user's folder", folder_.path() / "libsgimage.so",
         "libsgbefore.so",
         "the search path the dynamic linker keeps for " + image.string() + " holds \"" +
             system.string() + "\": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(c.file, image, fs::copy_options::overwrite_existing);
        void* before = ::dlopen((system / c.opened).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(before, nullptr) << ::dlerror();
        ::testing::internal::CaptureStderr();
        auto loaded = load_approved_set(dir_, files, rules);
        const std::string written = ::testing::internal::GetCapturedStderr();
        if (c.refusal.empty()) {
            EXPECT_TRUE(loaded) << static_cast<int>(loaded.error());
            EXPECT_EQ(written, "");
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
            EXPECT_TRUE(written.starts_with(refusal_line_start(dir_) + c.refusal)) << written;
        }
        loaded = std::unexpected(LibraryFault::missing);
        ::dlclose(before);
    }
}

TEST_F(MembersOpensByName, AMemberCarryingASearchPathBeyondRootsFoldersIsRefused) {
    // DT_RPATH ":" (empty entries: the working folder, which holds a planted copy): any route of
    // the member's code to the dynamic linker would search there, so nothing loads. (A search path
    // holding $ORIGIN is set aside instead: library_origin_test.cpp.)
    const fs::path before = fs::current_path();
    fs::current_path(test::planted_standin_folder());
    use_main("main-rpath");
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    fs::current_path(before);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
    EXPECT_TRUE(standin_.calls(SGFAKE_LIBRARY_LOADED).empty());
}

// The dynamic linker reads LD_LIBRARY_PATH once, at start-up: that case runs in a child started
// with the planted folder on it.
constexpr const char* kChildFolder = "BV_TEST_LOADER_CHILD_FOLDER";

TEST_F(MembersOpensByName, ASearchPathOthersCouldChangeRefusesTheSet) {
    // The planted copies in a folder others may write to, reached by name, by an empty element
    // (the working folder, where the child starts) or by a relative one.
    const test::TempFolder planted("bv-planted");
    for (const auto& entry : fs::directory_iterator(test::planted_standin_folder()))
        fs::copy_file(entry.path(), planted.path() / entry.path().filename());
    fs::permissions(planted.path(), fs::perms::others_write, fs::perm_options::add);
    use_main("main-routes");
    struct Case {
        const char* name;
        std::string search_path;
    };
    const Case cases[] = {
        {"a folder others may write to", planted.path().string()},
        {"an empty element", "/usr/lib:"},
        {"a relative element", "secugen-planted"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(planted.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::run_self_with_search_path("LoaderSearchPathChild.*", c.search_path,
                                                  kChildFolder, dir_),
                  0)
            << "the child's failures are printed above";
    }
    fs::current_path(before);
}

TEST_F(MembersOpensByName, APlantedCopyOnARootOwnedSearchPathIsNeverBoundByTheMainLibrary) {
    EXPECT_EQ(
        test::run_self_with_planted_search_path("LoaderSearchPathChild.*", kChildFolder, dir_), 0)
        << "the child's failures are printed above";
}

TEST(LoaderSearchPathChild, TheSetLoadsOnlyWhileTheSearchPathIsRoots) {
    const char* folder = std::getenv(kChildFolder);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the tests of the library search path";
    if (const auto why = test::make_named_ways_roots_alone())
        FAIL() << *why;
    test::SecugenStandIn standin;
    const test::StandinApproval approval(folder);
    auto loaded = load_approved_set(folder, approval.files());
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    // Only the build's own planted folder may be root's (when the build is); every other search
    // path the parent gives is refused.
    const bool may_load =
        std::string(std::getenv("LD_LIBRARY_PATH")) == test::planted_standin_folder().string();
    if (!loaded) {
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_TRUE(standin.calls(SGFAKE_LIBRARY_LOADED).empty());
        if (may_load)
            GTEST_SKIP() << "the build's planted folder is not root's here: the set is refused";
        return;
    }
    ASSERT_TRUE(may_load) << "loaded while the search path reaches a place others may change";
    // In a folder only root can change, the dependencies and the main library's open by name
    // still bind to the approved copies.
    test::open_a_reader_through(*loaded, standin);
}

// The dynamic linker's start list, which it reads at start-up: each case runs in a child started
// with the element on LD_LIBRARY_PATH, which takes the variable away before it loads the set, so
// that only the start list holds the element.
constexpr const char* kStartListChild = "BV_TEST_LOADER_START_LIST_CHILD";

TEST_F(LibraryLoader, TheStartListIsJudgedByWhatItsElementsSayNotWhereTheyLead) {
    // A default folder of glibc's as written is the system's own; a link to it in the test's
    // folder is searched by glibc all the same, and lies in a folder that is not root's alone.
    test::copy_standins(folder_.path());
    std::string system_folder;
    for (const std::string& candidate : system_library_folders()) {
        if (system_folder.empty() && fs::is_directory(candidate))
            system_folder = candidate;
    }
    ASSERT_FALSE(system_folder.empty());
    const fs::path link = folder_.path() / "lib";
    fs::create_directory_symlink(system_folder, link);
    for (const std::string& element : {system_folder, link.string()}) {
        SCOPED_TRACE(element);
        EXPECT_EQ(test::run_self_with_search_path("LoaderStartListChild.*", element,
                                                  kStartListChild, dir_),
                  0)
            << "the child's failures are printed above";
    }
}

TEST(LoaderStartListChild, OnlyADefaultFolderAsWrittenIsLeftUnjudged) {
    const char* folder = std::getenv(kStartListChild);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the test of the start list";
    const std::string element = std::getenv("LD_LIBRARY_PATH");
    ::unsetenv("LD_LIBRARY_PATH");
    test::SecugenStandIn standin;
    const test::StandinApproval approval(folder);
    ::testing::internal::CaptureStderr();
    auto loaded = load_approved_set(folder, approval.files());
    const std::string written = ::testing::internal::GetCapturedStderr();
    const auto defaults = system_library_folders();
    if (std::find(defaults.begin(), defaults.end(), element) != defaults.end()) {
        EXPECT_TRUE(loaded) << static_cast<int>(loaded.error()) << ": " << written;
        return;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
    EXPECT_TRUE(written.starts_with(refusal_line_start(folder) +
                                    "the dynamic linker's search path (the program's DT_RPATH, or "
                                    "LD_LIBRARY_PATH as the program started) holds \"" +
                                    element + "\": "))
        << written;
}

// The folders glibc searches below a root folder on LD_LIBRARY_PATH, which the dynamic linker
// reads at start-up: the cases run in a child started with that folder on it, which makes each
// case below it in turn (the folders below are judged from what they are at each load).
constexpr const char* kBelowChild = "BV_TEST_LOADER_BELOW_CHILD";

TEST_F(LibraryLoader, AFolderGlibcSearchesBelowARootSearchPathFolderIsJudgedWithIt) {
    if (!real_root())
        GTEST_SKIP() << "only real root can make a search path folder that is root's";
    const auto parent = roots_own_folder();
    if (!parent)
        GTEST_SKIP() << "no folder only root can change to make the search path folder in";
    test::copy_standins(folder_.path());
    const test::TempFolder search("bv-search-root", *parent);
    using fs::perms;
    fs::permissions(search.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                       perms::others_read | perms::others_exec);
    EXPECT_EQ(test::run_self_with_search_path("LoaderBelowChild.*", search.path().string(),
                                              kBelowChild, dir_),
              0)
        << "the child's failures are printed above";
}

// The processors the folders below are judged for, whatever this one is: an Intel processor that
// glibc calls haswell and counts avx512_1 on; one of another maker, whose platform stays the
// kernel's x86_64; and an Intel processor where glibc may keep the kernel's platform or replace
// it. Each counts every x86-64 level.
loader::SearchedHardware processor(std::vector<std::string> capabilities, std::string platform,
                                   std::string other_platform = {}) {
    return {{{"glibc-hwcaps/x86-64-v4", true},
             {"glibc-hwcaps/x86-64-v3", true},
             {"glibc-hwcaps/x86-64-v2", true}},
            std::move(capabilities),
            std::move(platform),
            std::move(other_platform)};
}
const loader::SearchedHardware kHaswell = processor({"x86_64", "avx512_1"}, "haswell");
const loader::SearchedHardware kKernelPlatform = processor({"x86_64"}, "x86_64");
const loader::SearchedHardware kHaswellOrKernel = processor({"x86_64"}, "haswell", "x86_64");

TEST(LoaderBelowChild, TheSetLoadsOnlyWhileEveryFolderBelowIsRoots) {
    const char* folder = std::getenv(kBelowChild);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the test of the folders below the search path";
    const fs::path search = std::getenv("LD_LIBRARY_PATH");
    test::SecugenStandIn standin;
    const test::StandinApproval approval(folder);
    const auto another_users = [](const fs::path& below) {
        ASSERT_EQ(::chown(below.c_str(), 65534, 65534), 0);
    };

    using fs::perms;
    const auto add = [](perms extra) {
        return [extra](const fs::path& below) {
            fs::permissions(below, extra, fs::perm_options::add);
        };
    };
    struct Case {
        const char* name;
        const char* below;                           // made below the search path folder
        std::function<void(const fs::path&)> spoil;  // none: every folder stays root's
        const char* searched;  // the folder the refusal names as searched, below the search path
        const char* refused;   // the folder at fault, below the search path unless absolute
        const char* why;
        const loader::SearchedHardware* processor = &kHaswell;  // judged for
        const char* searches = "searches";  // how sure the line is that glibc searches there
    };
    const std::vector<Case> cases = {
        {"every folder below root's", "glibc-hwcaps/x86-64-v3", {}, "", "", ""},
        {"a hardware level folder others may write to", "glibc-hwcaps/x86-64-v3",
         add(perms::others_write), "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v3",
         "is writable by others"},
        {"a legacy folder of another user", "tls",
         [](const fs::path& below) { ASSERT_EQ(::chown(below.c_str(), 65534, 65534), 0); },
         "tls/haswell/avx512_1/x86_64", "tls", "is not root's"},
        {"a legacy combination its group may write to", "tls/haswell/x86_64",
         add(perms::group_write), "tls/haswell/x86_64", "tls/haswell/x86_64",
         "is writable by its group"},
        {"a legacy folder that links to one others may write to", "x86_64",
         [](const fs::path& below) {
             fs::remove(below);
             fs::create_directory_symlink("/tmp", below);
         },
         "x86_64", "/tmp", "is writable by others"},
        {"the platform's folder below the capability's, on a processor whose platform is the "
         "kernel's",
         "x86_64/x86_64", another_users, "x86_64/x86_64", "x86_64/x86_64", "is not root's",
         &kKernelPlatform},
        {"tls, the platform and the capability, on a processor whose platform is the kernel's",
         "tls/x86_64/x86_64", another_users, "tls/x86_64/x86_64", "tls/x86_64/x86_64",
         "is not root's", &kKernelPlatform},
        {"the kernel's platform's folder, on a processor where glibc may replace it",
         "x86_64/x86_64", another_users, "x86_64/x86_64", "x86_64/x86_64", "is not root's",
         &kHaswellOrKernel, "may search"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loader::judge_as(*c.processor);
        const fs::path below = search / c.below;
        fs::create_directories(below);
        for (fs::path made = below; made != search; made = made.parent_path())
            fs::permissions(made, perms::owner_all);
        if (c.spoil)
            c.spoil(below);
        const std::size_t loads = standin.calls(SGFAKE_LIBRARY_LOADED).size();
        ::testing::internal::CaptureStderr();
        auto loaded = load_approved_set(folder, approval.files());
        const std::string written = ::testing::internal::GetCapturedStderr();
        fs::remove_all(search / *fs::path(c.below).begin());
        if (!c.spoil) {
            EXPECT_TRUE(loaded) << static_cast<int>(loaded.error()) << ": " << written;
            continue;
        }
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_EQ(standin.calls(SGFAKE_LIBRARY_LOADED).size(), loads);
        const fs::path refused = search / c.refused;  // an absolute one stands as it is
        EXPECT_EQ(written, refusal_line_start(folder) + "LD_LIBRARY_PATH holds \"" +
                               search.string() + "\", below which the dynamic linker " +
                               c.searches + " " + (search / c.searched).string() + ": " +
                               refused.string() + " " + c.why + "\n");
    }
    loader::judge_as(std::nullopt);
}

// A child that loads the set of the folder it is given with what the dynamic linker read at its
// start (LD_LIBRARY_PATH, the options the dynamic linker was started with, a capability mask), and
// checks the line the parent expects; then, where the parent says so, it moves to a folder and
// opens a name (or path) itself, which glibc's own search must answer with a planted copy: the
// folder the set was refused for is one glibc really reaches.
constexpr const char* kLineChild = "BV_TEST_LOADER_LINE_CHILD";
constexpr const char* kLineExpected = "BV_TEST_LOADER_LINE";  // unset: the set loads
constexpr const char* kThenChdir = "BV_TEST_LOADER_THEN_CHDIR";
constexpr const char* kThenOpen = "BV_TEST_LOADER_THEN_OPEN";

TEST(LoaderLineChild, TheSetLoadsOrIsRefusedWithTheLineTheParentExpects) {
    const char* folder = std::getenv(kLineChild);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the tests of the refusal line";
    if (const auto why = test::make_named_ways_roots_alone())
        FAIL() << *why;
    const char* expected = std::getenv(kLineExpected);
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
        EXPECT_TRUE(written.starts_with(refusal_line_start(folder) + expected)) << written;
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    if (const char* chdir_to = std::getenv(kThenChdir)) {
        ASSERT_EQ(::chdir(chdir_to), 0);
    }
    if (const char* name = std::getenv(kThenOpen)) {
        void* planted = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(planted, nullptr) << ::dlerror();
        EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_PLANTED))
            << "glibc's own search does not reach the folder the set was refused for";
    }
}

// What a refusal line says, to its end, of a folder at fault below an element, which glibc
// searches (or may search).
std::string below_line(const std::string& source, const fs::path& element, const fs::path& below,
                       const char* why, const char* searches = "searches") {
    return source + " holds \"" + element.string() + "\", below which the dynamic linker " +
           searches + " " + below.string() + ": " + below.string() + " " + why + "\n";
}

TEST_F(LibraryLoader, EveryFolderBelowGlibcHwcapsIsJudgedWhateverNameTheDynamicLinkerWasGiven) {
    // Started as `ld.so --glibc-hwcaps-prepend <name> program`, glibc searches
    // glibc-hwcaps/<name> below every folder of its lists: below a root folder on
    // LD_LIBRARY_PATH, and below one the main library carries as its DT_RUNPATH. A folder of
    // another name present there is judged too, as one glibc may search. The main library's
    // DT_RUNPATH lies in the build's folder, wherever the clone sits: the child makes the way to it
    // root's alone in a mount namespace of its own.
    if (!real_root())
        GTEST_SKIP() << "only real root: a name given is judged below the dynamic linker's default "
                        "folders too, real root's, which root of a user namespace sees as another "
                        "user's";
    const auto parent = roots_own_folder();
    if (!parent)
        GTEST_SKIP() << "no folder only root can change to make the search path folder in";
    const fs::path shape = test::shape_file("main-runpath-root", "libsgfplib.so");
    const auto shape_dependencies = read_elf_dependencies(test::read_file_bytes(shape));
    ASSERT_TRUE(shape_dependencies && shape_dependencies->search_paths.size() == 1);
    const fs::path runpath = shape_dependencies->search_paths.front();
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
    if (const auto why =
            test::roots_alone_unavailable({runpath.parent_path(), program, folder_.path()}))
        GTEST_SKIP() << *why;
    const std::string linker = test::dynamic_linker_path();
    ASSERT_FALSE(linker.empty());
    test::copy_standins(folder_.path());
    using fs::perms;
    const perms shared = perms::owner_all | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
    const test::TempFolder search("bv-prepend", *parent);
    fs::permissions(search.path(), shared);
    fs::remove_all(runpath);
    fs::create_directory(runpath);
    fs::permissions(runpath, shared);
    // What the main library needs, so that glibc can load it by its path: the runtime's own, except
    // the one planted below.
    for (const char* name : {"libsgimage.so", "libsgfpamx.so"})
        fs::copy_file(folder_.path() / name, runpath / name);

    constexpr const char* kName = "bv-prepended";
    const fs::path planted = test::planted_standin_folder();
    // Started through the dynamic linker, the sanitizer's leak checker takes the dynamic linker
    // for the program and no longer knows its own lists of a loaded library's dependencies for
    // what they are; they are no leak of the program's.
    const fs::path suppressions = folder_.path() / "leaks-of-the-dynamic-linker";
    std::ofstream(suppressions) << "leak:_dl_map_object_deps\n";
    const char* leak_options = std::getenv("LSAN_OPTIONS");
    const std::string leaks = std::string(leak_options != nullptr ? leak_options : "") +
                              ":suppressions=" + suppressions.string();
    struct Case {
        const char* name;
        fs::path list_folder;  // the folder of glibc's list that glibc-hwcaps/<name> is made in
        const char* plant;     // the planted copy put there
        bool theirs;           // the folder below is another user's
        const char* main;      // the main library's shape; none: the stand-in's
        std::string line;      // the line's description; empty: the set loads
        std::string open;      // what the child opens itself afterwards, reaching the planted copy
        const char* given = kName;  // the folder's name below glibc-hwcaps
    };
    const fs::path below_search = search.path() / "glibc-hwcaps" / kName;
    const fs::path below_runpath = runpath / "glibc-hwcaps" / kName;
    const Case cases[] = {
        {"root's folder below glibc-hwcaps", search.path(), "libsgextra.so", false, nullptr, "",
         ""},
        {"another user's, below a folder on LD_LIBRARY_PATH", search.path(), "libsgextra.so", true,
         nullptr, below_line("LD_LIBRARY_PATH", search.path(), below_search, "is not root's"),
         "libsgextra.so"},
        {"another user's, below the main library's DT_RUNPATH", runpath, "libsgnfiq.so", true,
         "main-runpath-root",
         below_line("the search path of libsgfplib.so", runpath, below_runpath, "is not root's"),
         shape.string()},
        {"another user's of a name not given, present below a folder on LD_LIBRARY_PATH",
         search.path(), "libsgextra.so", true, nullptr,
         below_line("LD_LIBRARY_PATH", search.path(), search.path() / "glibc-hwcaps" / "bv-present",
                    "is not root's", "may search"),
         "", "bv-present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path below = c.list_folder / "glibc-hwcaps" / c.given;
        fs::create_directories(below);
        fs::permissions(below.parent_path(), shared);
        fs::permissions(below, shared);
        fs::copy_file(planted / c.plant, below / c.plant);
        if (c.theirs) {
            ASSERT_EQ(::chown(below.c_str(), 65534, 65534), 0);
        }
        fs::copy_file(c.main != nullptr ? test::shape_file(c.main, "libsgfplib.so")
                                        : test::standin_runtime_folder() / "libsgfplib.so",
                      folder_.path() / "libsgfplib.so", fs::copy_options::overwrite_existing);
        std::vector<std::pair<std::string, std::string>> variables = {
            {"LD_LIBRARY_PATH", search.path().string()},
            {kLineChild, dir_},
            {test::kRootsAloneFolders,
             runpath.parent_path().string() + ":" + program.string() + ":" + dir_},
            {"LSAN_OPTIONS", leaks}};
        if (!c.line.empty())
            variables.emplace_back(kLineExpected, c.line);
        if (!c.open.empty())
            variables.emplace_back(kThenOpen, c.open);
        std::vector<std::string> launcher = test::private_mounts_launcher();
        for (const char* word : {linker.c_str(), "--glibc-hwcaps-prepend", kName})
            launcher.emplace_back(word);
        EXPECT_EQ(test::run_self_with("LoaderLineChild.*", variables, launcher), 0)
            << "the child's failures are printed above";
        fs::remove_all(below.parent_path());
    }
    fs::remove_all(runpath);
}

TEST_F(LibraryLoader, ALinkIntoProcIsRefusedThoughItLeadsToARootFolderWhenJudged) {
    // A root's link to /proc/self/cwd leads to the working folder of the moment: root's (/) when
    // the set is judged, and a folder of planted copies after a chdir.
    if (!real_root())
        GTEST_SKIP() << "only real root can make a link that lies in a folder only root can change";
    const auto parent = roots_own_folder();
    if (!parent)
        GTEST_SKIP() << "no folder only root can change to make the links in";
    test::copy_standins(folder_.path());
    const test::TempFolder links("bv-proc-links", *parent);
    fs::permissions(links.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    struct Case {
        const char* name;
        const char* target;
    };
    const Case cases[] = {
        {"the working folder", "/proc/self/cwd"},
        {"into /proc through the root folder as /proc shows it", "/proc/self/root/proc/self/cwd"},
    };
    const fs::path before = fs::current_path();
    fs::current_path("/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path link = links.path() / "lib";
        fs::remove(link);
        fs::create_directory_symlink(c.target, link);
        EXPECT_EQ(test::run_self_with(
                      "LoaderLineChild.*",
                      {{"LD_LIBRARY_PATH", link.string()},
                       {kLineChild, dir_},
                       {kLineExpected, "LD_LIBRARY_PATH holds \"" + link.string() +
                                           "\": " + link.string() +
                                           " reaches into /proc, where a folder is another from "
                                           "one moment to the next\n"},
                       {kThenChdir, test::planted_standin_folder().string()},
                       {kThenOpen, SGFAKE_PLANTED_ONLY_LIBRARY}}),
                  0)
            << "the child's failures are printed above";
    }
    fs::current_path(before);
}

TEST_F(LibraryLoader, AnElementGlibcSplitsAtASemicolonIsNamedByItsVariable) {
    // glibc splits LD_LIBRARY_PATH at ';' as well as at ':' (libltdl only at ':').
    test::copy_standins(folder_.path());
    const test::TempFolder mine("bv-semicolon");
    EXPECT_EQ(test::run_self_with(
                  "LoaderLineChild.*",
                  {{"LD_LIBRARY_PATH", "/usr/lib;" + mine.path().string()},
                   {kLineChild, dir_},
                   {kLineExpected, "LD_LIBRARY_PATH holds \"" + mine.path().string() + "\": "}}),
              0)
        << "the child's failures are printed above";
}

}  // namespace
}  // namespace bv::platform
