// The SecuGen runtime and the library search path: the approved copies bind whatever the search
// path holds while only root can change it, and the runtime does not load while anyone else could,
// with the page's sentence and the cause on standard error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "private_mounts.hpp"
#include "readers/secugen_runtime.hpp"
#include "secugen_installation_fixture.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using test::SecugenStandIn;

using Installation = test::SecugenInstallation;

// The dependencies of the approved libraries, and the reader family's library that the main one
// opens by name, bind to the approved copies although copies of the same names come first on the
// library search path, when only root can change what that holds; while anyone else could, the
// runtime does not load at all. The dynamic linker reads that path once, at start-up, so the
// check runs in a child process started with it.
constexpr const char* kPlantedApp = "BV_TEST_PLANTED_APP";
constexpr const char* kSearchPathUnsafe =
    "Windows could not secure the reader runtime search path.";

TEST_F(Installation, ASearchPathOthersCouldChangeRefusesTheRuntime) {
    test::copy_standins(runtime_);
    const test::TempFolder planted("bv-planted");
    for (const auto& entry : fs::directory_iterator(test::planted_standin_folder()))
        fs::copy_file(entry.path(), planted.path() / entry.path().filename());
    fs::permissions(planted.path(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(test::run_self_with_search_path("PlantedSearchPathChild.*", planted.path().string(),
                                              kPlantedApp, places().executable.value()),
              0)
        << "the child's failures are printed above";
}

TEST_F(Installation, PlantedCopiesOnTheSearchPathNeverBind) {
    test::copy_standins(runtime_);
    EXPECT_EQ(test::run_self_with_planted_search_path("PlantedSearchPathChild.*", kPlantedApp,
                                                      places().executable.value()),
              0)
        << "the child's failures are printed above";
}

TEST_F(Installation, ARefusedSearchPathKeepsThePageSentenceAndSaysWhyOnStandardError) {
    // libltdl's variable as it stands when the runtime loads, with a relative element.
    test::copy_standins(runtime_);
    const char* before = std::getenv("LTDL_LIBRARY_PATH");
    const std::optional<std::string> kept =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LTDL_LIBRARY_PATH", "vendor/lib", 1);
    ::testing::internal::CaptureStderr();
    auto runtime = load_secugen_runtime(places());
    const std::string written = ::testing::internal::GetCapturedStderr();
    if (kept)
        ::setenv("LTDL_LIBRARY_PATH", kept->c_str(), 1);
    else
        ::unsetenv("LTDL_LIBRARY_PATH");
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message, kSearchPathUnsafe);
    EXPECT_EQ(written, std::string(program_invocation_short_name) + ": the libraries of " +
                           fs::canonical(runtime_).string() +
                           " were not loaded: LTDL_LIBRARY_PATH holds \"vendor/lib\", a relative "
                           "folder, found from the working folder\n");
    EXPECT_TRUE(standin_.calls(SGFAKE_LIBRARY_LOADED).empty());
}

TEST(PlantedSearchPathChild, LoadsAndOpensAReaderFromTheApprovedCopiesOnlyWhileRootsFolder) {
    const char* app = std::getenv(kPlantedApp);
    if (app == nullptr)
        GTEST_SKIP()
            << "runs only as the child of the Installation tests of the library search path";
    if (const auto why = test::make_named_ways_roots_alone())
        FAIL() << *why;
    SecugenStandIn standin;
    standin.attach(0, test::StandInReader{});
    // Only the build's own planted folder may be root's (when the build is).
    const bool may_load =
        std::string(std::getenv("LD_LIBRARY_PATH")) == test::planted_standin_folder().string();
    {
        auto runtime = load_secugen_runtime(SecugenPlaces{app, "/nonexistent"});
        if (!runtime) {
            EXPECT_EQ(runtime.error().message, kSearchPathUnsafe);
            EXPECT_TRUE(standin.calls(SGFAKE_LIBRARY_LOADED).empty());
            if (may_load)
                GTEST_SKIP() << "the build's planted folder is not root's here: refused";
            return;
        }
        ASSERT_TRUE(may_load) << "loaded while the search path reaches a place others may change";
        EXPECT_EQ(runtime->entries().open_device(runtime->handle(), 0), 0u);
        EXPECT_TRUE(SecugenStandIn::loaded(SGFAKE_SGFDU03));
    }
    EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_PLANTED));
    for (const auto& e : standin.calls(SGFAKE_LIBRARY_LOADED))
        EXPECT_NE(e.library, SGFAKE_PLANTED) << "a planted copy was loaded";
}

}  // namespace
}  // namespace bv::readers
