/*
 * Tests is_trusted_module_folder against a freshly built folder that holds one module. The folder
 * starts out owned by the running user, with the folder and module both at 0755, and is expected
 * to be trusted. Each case then spoils it in one way, through its mode, a link or its absence, and
 * expects a refusal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/shell/web_process_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

class ModuleFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, so afterwards the pattern string is the
        // path of the folder it created.
        std::string pattern = (fs::temp_directory_path() / "bv-modules-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        folder_ = root_ / "brelvanta-web-process";
        // The exact mode is set by the chmod that follows, because the mode create_directory uses
        // is still reduced by the umask.
        fs::create_directory(folder_);
        ::chmod(folder_.c_str(), 0755);
        module_ = folder_ / "libextension.so";
        std::ofstream(module_) << "module";
        ::chmod(module_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, folder_, module_;
};

TEST_F(ModuleFolder, TrustedOnlyWhenNobodyElseCanWriteOrRedirectIt) {
    EXPECT_TRUE(is_trusted_module_folder(folder_, ::getuid()));

    struct Case {
        const char* what;
        std::function<void(const fs::path&, const fs::path&, const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"folder writable by the group",
         [](auto& folder, auto&, auto&) { ::chmod(folder.c_str(), 0775); }},
        {"folder writable by others",
         [](auto& folder, auto&, auto&) { ::chmod(folder.c_str(), 0757); }},
        {"module writable by others",
         [](auto&, auto& module, auto&) { ::chmod(module.c_str(), 0757); }},
        {"a link among the modules",
         [](auto& folder, auto&, auto& root) {
             std::ofstream(root / "elsewhere.so") << "x";
             fs::create_symlink(root / "elsewhere.so", folder / "libother.so");
         }},
        {"the folder itself a link",
         [](auto& folder, auto&, auto& root) {
             fs::rename(folder, root / "real");
             fs::create_directory_symlink(root / "real", folder);
         }},
        {"the folder missing", [](auto& folder, auto&, auto&) { fs::remove_all(folder); }},
    };
    // TearDown and SetUp rebuild the whole fixture before each case, so a chmod or link left by
    // one case never reaches the next.
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        c.spoil(folder_, module_, root_);
        EXPECT_FALSE(is_trusted_module_folder(folder_, ::getuid())) << c.what;
    }
}

TEST_F(ModuleFolder, OwnedByAnotherUserIsRefused) {
    // An ordinary user's folder is another user's to everyone else, root included; root gives
    // its folder away first.
    uid_t owner = ::getuid();
    if (owner == 0) {
        owner = 4242;
        ASSERT_EQ(::chown(folder_.c_str(), owner, owner), 0);
    }
    // An ordinary user's uid differs from 0 here, and under root the folder now belongs to 4242,
    // so uid 0 is never the owner.
    EXPECT_FALSE(is_trusted_module_folder(folder_, 0));
    // owner + 1 stands for any uid other than the owner.
    EXPECT_FALSE(is_trusted_module_folder(folder_, owner + 1));
    EXPECT_TRUE(is_trusted_module_folder(folder_, owner));
}

TEST_F(ModuleFolder, RelativePathIsRefused) {
    // The same name that is trusted as an absolute path is refused here while it is relative.
    EXPECT_FALSE(is_trusted_module_folder(fs::path("brelvanta-web-process"), ::getuid()));
}

}  // namespace
}  // namespace bv::platform
