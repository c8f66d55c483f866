/*
 * Checks that program_files_folder maps an executable inside a folder named exactly "bin" to the
 * sibling lib folder named by the app identifier, and otherwise returns the executable's own
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identity.hpp"
#include "platform/program_files.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFiles, BesideTheExecutableWhenBuiltInTheLibraryFolderWhenInstalled) {
    // Installed expectations are built from the identifier, so they follow it if it changes.
    const std::string id(identity::kAppIdentifier);
    struct Case {
        const char* executable;
        std::string folder;
    };
    const Case cases[] = {
        {"/home/u/src/build/run/brelvanta_vkm_desktop", "/home/u/src/build/run"},
        {"/usr/bin/brelvanta-vkm", "/usr/lib/" + id},
        {"/home/u/.local/bin/brelvanta-vkm", "/home/u/.local/lib/" + id},
        {"/bin/brelvanta-vkm", "/lib/" + id},
        // Only a folder named exactly "bin" is an installation's.
        {"/opt/bv/binaries/brelvanta-vkm", "/opt/bv/binaries"},
        {"/opt/bv/Bin/brelvanta-vkm", "/opt/bv/Bin"},
    };
    for (const Case& c : cases) {
        // Streaming the executable names the failing case.
        EXPECT_EQ(program_files_folder(c.executable), fs::path(c.folder)) << c.executable;
    }
}

}  // namespace
}  // namespace bv::platform
