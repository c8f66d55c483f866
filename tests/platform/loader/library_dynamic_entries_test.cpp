// What the dynamic sections of the runtime's libraries ask for: each refusal names its cause on
// standard error, and an auxiliary filtee found nowhere is passed over, as glibc passes it over;
// one glibc finds, through its cache as well, is judged as a needed name.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "approved_set_fixture.hpp"
#include "elf_image.hpp"
#include "platform/loader/elf_dependencies.hpp"
#include "platform/loader/library_loader.hpp"
#include "private_mounts.hpp"
#include "secugen_standin.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using LibraryLoader = test::ApprovedSetTest;
using MembersOpensByName = test::MembersOpensByNameTest;

TEST_F(LibraryLoader, EachRefusalOfWhatADynamicSectionAsksNamesItsCause) {
    struct Case {
        const char* name;
        test::ElfImageShape shape;
        LibraryFault fault;
        std::string why;
        // When true, an unapproved libaux.so is written beside libx.so before loading, so the
        // auxiliary filtee is found in the runtime's folder and refused as unapproved rather than
        // passed over as found nowhere.
        bool unapproved_beside = false;  // the folder holds libaux.so, not approved
    };
    // Shared tail of the message for a name holding a path or a placeholder; the DT_NEEDED,
    // DT_FILTER and DT_AUXILIARY cases append it after the quoted name.
    const std::string not_plain =
        ", a name with a path or a placeholder, which the dynamic linker would look for outside "
        "the runtime's approved libraries: no setting changes that";
    // The extra {DT_RUNPATH, 1} entry adds a second DT_RUNPATH tag beside the one .runpath makes;
    // a library needing itself is reported as a ring, one of a single member.
    const std::vector<Case> cases = {
        {"two DT_RUNPATH entries",
         {.soname = "libx.so", .runpath = "/usr/lib", .extra = {{DT_RUNPATH, 1}}},
         LibraryFault::load_failed,
         "libx.so holds more than one DT_RUNPATH entry, of which the dynamic linker reads one: no "
         "setting changes that"},
        {"$ORIGIN in a DT_NEEDED name",
         {.soname = "libx.so", .needed = {"$ORIGIN/libsgimage.so"}},
         LibraryFault::dependency_refused,
         "libx.so asks for \"$ORIGIN/libsgimage.so\"" + not_plain},
        {"${ORIGIN} in a DT_FILTER name",
         {.soname = "libx.so", .named = {{DT_FILTER, "${ORIGIN}/libsgimage.so"}}},
         LibraryFault::dependency_refused,
         "libx.so asks for \"${ORIGIN}/libsgimage.so\"" + not_plain},
        {"$ORIGIN in a DT_AUXILIARY name: a descriptor's number",
         {.soname = "libx.so", .named = {{DT_AUXILIARY, "$ORIGIN/3"}}},
         LibraryFault::dependency_refused,
         "libx.so asks for \"$ORIGIN/3\"" + not_plain},
        {"an auxiliary filtee found only in the runtime's folder, unapproved",
         {.soname = "libx.so", .named = {{DT_AUXILIARY, "libaux.so"}}},
         LibraryFault::dependency_unapproved,
         "libx.so asks for \"libaux.so\", which lies in " + dir_ + " but has not been approved",
         true},
        {"a SONAME that is no bare name",
         {.soname = "lib/x.so"},
         LibraryFault::dependency_refused,
         "libx.so carries the SONAME \"lib/x.so\", which is not a bare name: no setting changes "
         "that"},
        {"the SONAME of a library of the system's folders",
         {.soname = "libc.so.6"},
         LibraryFault::name_taken,
         "libx.so carries the SONAME \"libc.so.6\", the name of a library of the system's "
         "folders, whose later opens by the program it would answer instead"},
        {"the SONAME of another library already loaded",
         {.soname = "libsgfake_control.so"},
         LibraryFault::dependency_refused,
         "libx.so carries the SONAME \"libsgfake_control.so\", the name of another library "
         "already loaded, which would answer it instead"},
        {"a library that needs itself",
         {.soname = "libx.so", .needed = {"libx.so"}},
         LibraryFault::dependency_refused,
         "the runtime's libraries need each other in a ring, so that none can load first"},
        {"a DT_NEEDED name found nowhere",
         {.soname = "libx.so", .needed = {"libsgnowhere.so"}},
         LibraryFault::dependency_refused,
         "libx.so asks for \"libsgnowhere.so\", which is neither an approved library of the "
         "runtime nor a library of the system's folders carrying that name"},
    };
    // Every case reuses the same folder and the same file name libx.so, so each round first clears
    // what the round before may have left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a libaux.so written by an earlier case so that it cannot reach the next; a
        // missing file makes this return false rather than throw.
        fs::remove(folder_.path() / "libaux.so");
        if (c.unapproved_beside)
            test::write_file_bytes(folder_.path() / "libaux.so", test::elf_image({}));
        // Written before digest_in_folder hashes it, so the approval handed to load_one matches
        // the bytes just written.
        test::write_file_bytes(folder_.path() / "libx.so", test::elf_image(c.shape));
        ::testing::internal::CaptureStderr();
        auto loaded = load_one("libx.so", digest_in_folder("libx.so"));
        // Read back before the ASSERT below, since an early return from a failed assertion would
        // leave standard error still captured.
        const std::string written = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
        // The expected text is exactly one line, "<program>: the libraries of <dir> were not
        // loaded: <why>", where the program is glibc's short name of the running binary.
        EXPECT_EQ(written, std::string(program_invocation_short_name) + ": the libraries of " +
                               dir_ + " were not loaded: " + c.why + "\n");
    }
}

// The shape's only auxiliary filtee, libsgabsent.so, lies nowhere; glibc still opens the library,
// and loading it as a member is expected to write nothing to standard error.
TEST_F(MembersOpensByName, AnAuxiliaryFilteeFoundNowhereIsPassedOverAsGlibcPassesItOver) {
    const fs::path shape = test::shape_file("family-auxiliary", "libsgfdu03.so");
    const auto read = read_elf_dependencies(test::read_file_bytes(shape));
    ASSERT_TRUE(read);
    // The reader keeps DT_AUXILIARY names in a list of their own, and this shape has one.
    EXPECT_EQ(read->auxiliary, std::vector<std::string>{"libsgabsent.so"});
    // glibc loads it without its filtee.
    void* alone = ::dlopen(shape.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(alone, nullptr) << ::dlerror();
    if (alone != nullptr)
        ::dlclose(alone);

    // overwrite_existing keeps the copy from throwing if the file is already in the folder.
    fs::copy_file(shape, folder_.path() / "libsgfdu03.so", fs::copy_options::overwrite_existing);
    ::testing::internal::CaptureStderr();
    load_and_open();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Environment variable set only for the re-run child; its presence selects the child's half of the
// test below.
constexpr const char* kCachedFilteeChild = "BV_TEST_CACHED_FILTEE";

TEST_F(MembersOpensByName, AnAuxiliaryFilteeGlibcFindsThroughItsCacheIsJudgedAsANeededName) {
    // The child runs with a cache of the dynamic linker's of the test's own bound over the
    // system's, in a mount namespace of its own: it names a planted copy under the filtee's name
    // in a folder of no system's list, as an administrator's ld.so.conf.d entry may.
    const char* child = std::getenv(kCachedFilteeChild);
    // Parent half: builds a cache and re-runs this one test inside a private mount namespace,
    // where the cache is bound over the system's.
    if (child == nullptr) {
        // Binding over /etc/ld.so.cache needs real root, so without it the test is skipped rather
        // than failed.
        if (!test::real_root())
            GTEST_SKIP() << "only real root may bind a cache over the system's here";
        std::string ldconfig;
        // Takes the first executable of the two paths; the empty() check keeps the second from
        // replacing one already found.
        for (const char* path : {"/usr/sbin/ldconfig", "/sbin/ldconfig"}) {
            if (ldconfig.empty() && ::access(path, X_OK) == 0)
                ldconfig = path;
        }
        ASSERT_FALSE(ldconfig.empty()) << "no ldconfig to make a cache with";
        const fs::path conf = folder_.path() / "ld.so.conf", cache = folder_.path() / "ld.so.cache";
        const fs::path planted = test::shape_file("cached-filtee", "libsgabsent.so");
        // The configuration lists only the planted folder, so the cache it yields maps
        // libsgabsent.so to the planted copy.
        std::ofstream(conf.string()) << planted.parent_path().string() << "\n";
        // -X leaves links alone, -C writes the cache to the given file instead of the system's,
        // and -f reads the given configuration.
        const std::string make =
            ldconfig + " -X -C '" + cache.string() + "' -f '" + conf.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        // In sh -c, the first word after the script becomes $0, here the cache path, and "$@"
        // holds the words after it, which exec then runs once the bind succeeds.
        std::vector<std::string> launcher = test::private_mounts_launcher();
        for (const char* word : {"sh", "-c", "mount --bind \"$0\" /etc/ld.so.cache && exec \"$@\""})
            launcher.emplace_back(word);
        launcher.push_back(cache.string());
        // The filter selects only this test; exit status 0 means every expectation in the child
        // held.
        EXPECT_EQ(test::run_self_with("MembersOpensByName.AnAuxiliaryFilteeGlibcFinds*",
                                      {{kCachedFilteeChild, "1"}}, launcher),
                  0)
            << "the child's failures are printed above";
        return;
    }
    // Child half, running with the bound cache.
    const fs::path shape = test::shape_file("family-auxiliary", "libsgfdu03.so");
    fs::copy_file(shape, folder_.path() / "libsgfdu03.so", fs::copy_options::overwrite_existing);
    ::testing::internal::CaptureStderr();
    // The whole set is loaded; libsgabsent.so is reachable only through the bound cache, outside
    // the approved set and the system's folders, so the load is expected to be refused.
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LibraryFault::dependency_refused);
    EXPECT_EQ(written, std::string(program_invocation_short_name) + ": the libraries of " + dir_ +
                           " were not loaded: libsgfdu03.so asks for \"libsgabsent.so\", which is "
                           "neither an approved library of the runtime nor a library of the "
                           "system's folders carrying that name\n");
    // The refusal comes before the planted copy's constructor could run.
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    // glibc loads the planted copy as the filtee.
    void* alone = ::dlopen(shape.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(alone, nullptr) << ::dlerror();
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_PLANTED))
        << "glibc does not find the filtee through the cache";
}

}  // namespace
}  // namespace bv::platform
