// A runtime library whose search path holds $ORIGIN: its sealed copy is loaded as
// /proc/self/fd/<n>, so that $ORIGIN would be /proc/self/fd, where glibc opens a name made of
// digits as whatever the process holds under that number. It loads from a second sealed copy in
// which glibc finds no search path, with glibc's own LD_DEBUG=libs and RTLD_DI_SERINFO as the
// judges; one of which no such copy can be made is refused.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "approved_set_fixture.hpp"
#include "elf_image.hpp"
#include "glibc_search_list.hpp"
#include "platform/loader/elf_search_path.hpp"
#include "platform/loader/library_loader.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "secugen_standin.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using LibraryLoader = test::ApprovedSetTest;
using MembersOpensByName = test::MembersOpensByNameTest;

// The line a refused set writes on standard error, up to the description of its cause.
std::string refusal_line_start(const std::string& folder) {
    return std::string(program_invocation_short_name) + ": the libraries of " + folder +
           " were not loaded: ";
}

using RoutesOpen = int (*)(int, const char*);

// A child that loads outside the loader, as glibc would, the main library of the set's folder that
// carries the DT_RUNPATH $ORIGIN from a sealed copy, and has it open a number by a route glibc
// answers itself.
constexpr const char* kOriginChild = "BV_TEST_LOADER_ORIGIN_CHILD";

TEST_F(MembersOpensByName, AMemberCarryingOriginLoadsFromACopyWithoutItsSearchPath) {
    // A planted copy held open under a number, which the member's $ORIGIN would reach.
    struct Case {
        const char* shape;
        bool routes;  // it reaches glibc's own search by every route (sgfake_routes_open)
    };
    const Case cases[] = {
        {"main-routes-origin", true},        // DT_RUNPATH "$ORIGIN"
        {"main-routes-rpath-origin", true},  // DT_RPATH "${ORIGIN}"
        {"main-runpath", false},             // DT_RUNPATH "$ORIGIN/../../..<planted folder>"
    };
    const int planted =
        ::open((test::planted_standin_folder() / SGFAKE_PLANTED_ONLY_LIBRARY).c_str(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        use_main(c.shape);
        const auto verified = test::read_file_bytes(folder_.path() / "libsgfplib.so");
        const auto files = standin_set(test::standin_file_names());
        ::testing::internal::CaptureStderr();
        auto loaded = load_approved_set(dir_, files);
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error()) << ": " << written;
        EXPECT_EQ(written, "");
        const LoadedLibrary& main = *loaded->member("libsgfplib.so");

        // The copy glibc loaded is the verified bytes but for the tags of its search paths, and
        // glibc keeps none of its search path.
        const auto copy = test::read_file_bytes(main.load_name());
        EXPECT_NE(copy, verified);
        EXPECT_TRUE(search_paths_set_aside(verified, copy));
        for (const std::string& folder : test::glibc_search_list(main.handle())) {
            EXPECT_FALSE(folder.starts_with("/proc/self/fd")) << folder;
            EXPECT_FALSE(folder.starts_with(test::planted_standin_folder().string())) << folder;
        }
        // The set is still known by the verified digest: a load of the same approved bytes while
        // this set holds them is answered with this copy.
        {
            auto again = load_approved_set(dir_, files);
            ASSERT_TRUE(again) << static_cast<int>(again.error());
            EXPECT_EQ(again->member("libsgfplib.so")->load_name(), main.load_name());
        }

        // Used: its dependencies and its open by name bind to the approved copies, and glibc's
        // own search finds nothing under the planted copy's number.
        test::open_a_reader_through(*loaded, standin_);
        if (c.routes && test::dlopen_is_glibcs()) {
            const auto routes_open =
                reinterpret_cast<RoutesOpen>(find_own_symbol(main, "sgfake_routes_open"));
            ASSERT_NE(routes_open, nullptr);
            EXPECT_FALSE(routes_open(SGFAKE_ROUTE_DLSYM_DEFAULT, std::to_string(planted).c_str()));
        }
        EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    }
    ::close(planted);
    if (!test::dlopen_is_glibcs())
        GTEST_SKIP() << "dlopen is not glibc's own here (a sanitizer's runtime intercepts it): "
                        "glibc would not search the main library's search path for it";
    // Loaded as the file stands, the member's $ORIGIN does open the planted copy's number.
    use_main("main-routes-origin");
    EXPECT_EQ(test::run_self_with("LoaderOriginChild.*", {{kOriginChild, dir_}}), 0)
        << "the child's failures are printed above";
}

TEST(LoaderOriginChild, GlibcOpensANumberThroughASealedCopysOriginAsTheDescriptor) {
    const char* dir = std::getenv(kOriginChild);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of the test of a member carrying $ORIGIN";
    const fs::path folder = dir;
    test::SecugenStandIn standin;
    std::vector<void*> handles;
    for (const char* name : {"libsgimage.so", "libsgfpamx.so", "libsgnfiq.so"}) {
        handles.push_back(::dlopen((folder / name).c_str(), RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(handles.back(), nullptr) << ::dlerror();
    }
    const auto bytes = test::read_file_bytes(folder / "libsgfplib.so");
    const int sealed = ::memfd_create("main", MFD_CLOEXEC);
    ASSERT_GE(sealed, 0);
    ASSERT_EQ(::write(sealed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    void* main = ::dlopen(("/proc/self/fd/" + std::to_string(sealed)).c_str(), RTLD_NOW);
    ASSERT_NE(main, nullptr) << ::dlerror();
    const auto routes_open = reinterpret_cast<RoutesOpen>(::dlsym(main, "sgfake_routes_open"));
    ASSERT_NE(routes_open, nullptr);
    const int planted =
        ::open((test::planted_standin_folder() / SGFAKE_PLANTED_ONLY_LIBRARY).c_str(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    EXPECT_TRUE(routes_open(SGFAKE_ROUTE_DLSYM_DEFAULT, std::to_string(planted).c_str()));
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_PLANTED))
        << "glibc did not open the descriptor for the name of its number";
}

// A child started with LD_DEBUG=libs that loads the set of the folder it is given, has the main
// library open by glibc's own search the planted copy's number and a name found nowhere, and reads
// what glibc says it searched.
constexpr const char* kSearchChild = "BV_TEST_LOADER_ORIGIN_SEARCH_CHILD";
constexpr const char* kFoundNowhere = "libsgorigin-probe.so";

TEST_F(MembersOpensByName, GlibcSearchesNoSealedCopysFolderForAMemberThatCarriedOrigin) {
    if (!test::dlopen_is_glibcs())
        GTEST_SKIP() << "dlopen is not glibc's own here (a sanitizer's runtime intercepts it): "
                        "glibc's search is the interceptor's, not the main library's";
    for (const char* shape : {"main-routes-origin", "main-routes-rpath-origin"}) {
        SCOPED_TRACE(shape);
        use_main(shape);
        EXPECT_EQ(test::run_self_with("LoaderOriginSearchChild.*",
                                      {{"LD_DEBUG", "libs"},
                                       {"LD_DEBUG_OUTPUT", (folder_.path() / "ld-debug").string()},
                                       {kSearchChild, dir_}}),
                  0)
            << "the child's failures are printed above";
    }
}

TEST(LoaderOriginSearchChild, GlibcListsNoFolderOfTheSealedCopies) {
    const char* dir = std::getenv(kSearchChild);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of the test of glibc's search for such a member";
    test::SecugenStandIn standin;
    const test::StandinApproval approval(dir);
    const int planted =
        ::open((test::planted_standin_folder() / SGFAKE_PLANTED_ONLY_LIBRARY).c_str(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    auto loaded = load_approved_set(dir, approval.files());
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const auto routes_open = reinterpret_cast<RoutesOpen>(
        find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_routes_open"));
    ASSERT_NE(routes_open, nullptr);
    EXPECT_FALSE(routes_open(SGFAKE_ROUTE_DLSYM_DEFAULT, std::to_string(planted).c_str()));
    EXPECT_FALSE(routes_open(SGFAKE_ROUTE_DLSYM_DEFAULT, kFoundNowhere));
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    ::close(planted);

    std::ifstream debug(fs::path(dir) / ("ld-debug." + std::to_string(::getpid())));
    std::istringstream lines(
        std::string{std::istreambuf_iterator<char>(debug), std::istreambuf_iterator<char>()});
    bool searched = false;
    for (std::string line; std::getline(lines, line);) {
        // "<pid>:\t<message>"
        const std::size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        std::string_view message = std::string_view(line).substr(colon + 2);
        while (message.starts_with(' '))
            message.remove_prefix(1);
        searched = searched || message.starts_with(std::string("find library=") + kFoundNowhere);
        if (message.starts_with("search path=") || message.starts_with("trying file=")) {
            EXPECT_EQ(message.find("/proc/self/fd"), std::string_view::npos) << line;
            EXPECT_EQ(message.find(test::planted_standin_folder().string()), std::string_view::npos)
                << line;
        }
    }
    EXPECT_TRUE(searched) << "glibc never searched for " << kFoundNowhere;
}

TEST_F(MembersOpensByName, AMemberFindsItsSiblingsBesideItsOwnFile) {
    // Both carry $ORIGIN; the family's library is answered by the names a library gives a sibling
    // beside its own file, the folder of a sealed copy being /proc/self/fd.
    use_main("main-routes-origin");
    fs::copy_file(test::shape_file("family-origin", "libsgfdu03.so"),
                  folder_.path() / "libsgfdu03.so", fs::copy_options::overwrite_existing);
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const LoadedLibrary& main = *loaded->member("libsgfplib.so");
    const LoadedLibrary& family = *loaded->member("libsgfdu03.so");
    using Open = void* (*)(const char*);
    const auto open = reinterpret_cast<Open>(find_own_symbol(main, "sgfake_sgfplib_open_library"));
    ASSERT_NE(open, nullptr);
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(open), &info), 0);
    const std::string own_folder = fs::path(info.dli_fname).parent_path().string();
    EXPECT_EQ(own_folder, "/proc/self/fd");

    const std::string image = loaded->member("libsgimage.so")->load_name();
    struct Case {
        std::string name;
        const LoadedLibrary* answer;  // none: refused
    };
    const int planted =
        ::open((test::planted_standin_folder() / SGFAKE_PLANTED_ONLY_LIBRARY).c_str(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    const std::string number = std::to_string(planted);
    const std::vector<Case> cases = {
        {"$ORIGIN/libsgfdu03.so", &family},
        {"${ORIGIN}/libsgfdu03.so", &family},
        {own_folder + "/libsgfdu03.so", &family},
        {main.load_name(), &main},
        {image, loaded->member("libsgimage.so")},
        // Every other name of those forms: a number, a way out, a name no member has, a library
        // of the system's folders.
        {"/proc/self/fd/" + number, nullptr},
        {"$ORIGIN/" + number, nullptr},
        {"$ORIGIN/../libsgfdu03.so", nullptr},
        {"$ORIGIN/libsgnothing.so", nullptr},
        {"$ORIGIN/libc.so.6", nullptr},
        {"$ORIGINAL/libsgfdu03.so", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::dlerror();
        void* handle = open(c.name.c_str());
        if (c.answer == nullptr) {
            EXPECT_EQ(handle, nullptr);
            const char* error = ::dlerror();
            ASSERT_NE(error, nullptr);
            EXPECT_NE(std::string_view(error).find(c.name), std::string_view::npos) << error;
            continue;
        }
        ASSERT_EQ(handle, c.answer->handle());
        // Used: its entry points are the member's own.
        for (const char* symbol : {"sgfake_family_open_device", "sgfake_sgfplib_open_library"}) {
            if (void* own = find_own_symbol(*c.answer, symbol)) {
                EXPECT_EQ(::dlsym(handle, symbol), own) << symbol;
            }
        }
        ::dlclose(handle);
    }
    ::close(planted);
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    test::open_a_reader_through(*loaded, standin_);
}

TEST(SealedOriginWords, ASealedCopysOwnFolderIsNamedAsItAndOnlyAWayOutAsOne) {
    // "$ORIGIN/" and "$ORIGIN/." are the sealed copy's folder itself, as "$ORIGIN" is; a path
    // after it that goes anywhere else leads out of it.
    const std::string fd_folder = "/proc/self/fd";
    for (const char* element :
         {"$ORIGIN", "${ORIGIN}", "$ORIGIN/", "${ORIGIN}/", "$ORIGIN/.", "$ORIGIN//./"}) {
        SCOPED_TRACE(element);
        EXPECT_FALSE(loader::search_paths_refusal({element}, fd_folder, "x"));
        const auto refused = loader::sealed_origin_refusal({element}, "x");
        ASSERT_TRUE(refused);
        EXPECT_EQ(loader::describe_refusal(*refused),
                  "x holds \"" + std::string(element) +
                      "\", the folder of its sealed copy (/proc/self/fd), where a name made of "
                      "digits opens whatever the process holds under that number");
    }
    for (const char* element : {"$ORIGIN/..", "$ORIGIN/../lib", "${ORIGIN}/lib", "$ORIGIN/.x"}) {
        SCOPED_TRACE(element);
        const auto refused = loader::search_paths_refusal({element}, fd_folder, "x");
        ASSERT_TRUE(refused);
        EXPECT_EQ(loader::describe_refusal(*refused),
                  "x holds \"" + std::string(element) +
                      "\", which leads out of the folder of its sealed copy (/proc/self/fd)");
        EXPECT_FALSE(loader::sealed_origin_refusal({element}, "x"));
    }
}

TEST_F(LibraryLoader, AMemberCarryingOriginOfWhichNoCopyWithoutItCanBeMadeIsRefused) {
    // Two segments map its dynamic section: which bytes glibc reads there is not the file's to
    // say, so its search path cannot be set aside in a copy.
    test::write_file_bytes(folder_.path() / "libkept.so",
                           test::elf_image({.soname = "libkept.so",
                                            .runpath = "/usr/lib:${ORIGIN}/lib",
                                            .overlapping_load = true}));
    ::testing::internal::CaptureStderr();
    auto loaded = load_one("libkept.so", digest_in_folder("libkept.so"));
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
    EXPECT_EQ(written, refusal_line_start(dir_) +
                           "the search path of libkept.so holds \"${ORIGIN}/lib\", which for its "
                           "sealed copy would be /proc/self/fd, and no copy of it without its "
                           "search path can be made (its dynamic section cannot be rewritten in "
                           "place): no setting changes that\n");
}

}  // namespace
}  // namespace bv::platform
