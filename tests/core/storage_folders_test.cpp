/*
 * Tests where protected records are kept and how the platform folders are found. ProtectedFolders
 * makes a fresh temporary root per test and derives the candidate paths from it. The migration
 * table rebuilds that root for every case, lays out files and calls resolve_protected_folder. It
 * then checks either the exact refusal sentence or the new folder, a repeat resolve, and per-case
 * after-checks. The prepare tests cover owner-only permissions, refusal of links and files, and
 * removal of leftover save files. KnownFolders injects environment variables and the account home
 * through FolderEnvironment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include "core/known_folders.hpp"
#include "core/storage.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

namespace fs = std::filesystem;

// A roaming folder in a fresh temporary root, with the program's folder and the two places the
// protected records can be.
class ProtectedFolders : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, hence the mutable buffer. Only root_ exists on
        // disk afterwards, and each other path is just derived here.
        std::string pattern = (fs::temp_directory_path() / "folders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        roaming_ = root_ / "config";
        app_ = program_folder(roaming_);
        legacy_ = app_ / "protected";
        brand_ = roaming_ / "Brelvanta";
        target_ = brand_ / "GymProtected-v1";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates or truncates the file with a small body, so it exists as a non-empty regular file.
    static void touch(const fs::path& file) { std::ofstream(file) << "record"; }

    fs::path root_, roaming_, app_, legacy_, brand_, target_;
};

TEST_F(ProtectedFolders, MigrationTable) {
    struct Case {
        const char* what;
        std::function<void(ProtectedFolders&)> layout;
        const char* sentence;  // null: resolves to the new folder
        std::function<void(ProtectedFolders&)> after;
    };
    const Case cases[] = {
        {"first start", [](auto&) {}, nullptr,
         [](auto& f) {
             // A first start creates the brand folder with owner-only permissions (0700) but
             // leaves the new target folder for later creation.
             EXPECT_EQ(fs::status(f.brand_).permissions() & fs::perms::all, fs::perms::owner_all);
             EXPECT_FALSE(fs::exists(f.target_));
         }},
        {"legacy with records, no new folder",
         [](auto& f) {
             fs::create_directories(f.legacy_);
             touch(f.legacy_ / "a.enc");
         },
         nullptr,
         [](auto& f) {
             // Records in the old folder are moved, so the old folder disappears and its file
             // appears in the new one.
             EXPECT_FALSE(fs::exists(f.legacy_));
             EXPECT_TRUE(fs::exists(f.target_ / "a.enc"));
         }},
        {"empty legacy beside the new folder",
         [](auto& f) {
             fs::create_directories(f.legacy_);
             fs::create_directories(f.target_);
         },
         nullptr, [](auto& f) { EXPECT_TRUE(fs::is_directory(f.legacy_)); }},
        {"legacy with records beside the new folder",
         [](auto& f) {
             // Records in both places are refused and neither folder is touched, as the
             // after-check confirms.
             fs::create_directories(f.legacy_);
             touch(f.legacy_ / "a.enc");
             fs::create_directories(f.target_);
             touch(f.target_ / "b.enc");
         },
         "Protected attendance exists in two locations. Contact Brelvanta before clearing either "
         "folder.",
         [](auto& f) {
             EXPECT_TRUE(fs::exists(f.legacy_ / "a.enc"));
             EXPECT_TRUE(fs::exists(f.target_ / "b.enc"));
         }},
        {"legacy is a link",
         [](auto& f) {
             fs::create_directories(f.app_);
             fs::create_directories(f.root_ / "elsewhere");
             // An old folder that is a link is refused rather than followed into "elsewhere".
             fs::create_directory_symlink(f.root_ / "elsewhere", f.legacy_);
         },
         "The previous protected folder could not be verified.",
         {}},
        {"legacy is a file",
         [](auto& f) {
             fs::create_directories(f.app_);
             touch(f.legacy_);
         },
         "The previous protected folder could not be verified.",
         {}},
        {"legacy cannot be moved",
         [](auto& f) {
             fs::create_directories(f.legacy_);
             touch(f.legacy_ / "a.enc");
             fs::create_directories(f.brand_);
             // A dangling link as the target makes the move fail, and the old records stay where
             // they were.
             fs::create_symlink(f.root_ / "nowhere", f.target_);
         },
         "Close other Brelvanta windows before migrating protected attendance.",
         [](auto& f) { EXPECT_TRUE(fs::exists(f.legacy_ / "a.enc")); }},
        {"brand folder is a link",
         [](auto& f) {
             fs::create_directories(f.roaming_);
             fs::create_directories(f.root_ / "elsewhere");
             fs::create_directory_symlink(f.root_ / "elsewhere", f.brand_);
         },
         "The protected Brelvanta folder could not be verified.",
         {}},
        {"brand folder is a file",
         [](auto& f) {
             fs::create_directories(f.roaming_);
             // A regular file where the brand folder should be yields the creation failure, not
             // the verification sentence used for a link.
             touch(f.brand_);
         },
         "Could not create the protected Brelvanta folder.",
         {}},
        {"new folder is a link",
         [](auto& f) {
             fs::create_directories(f.brand_);
             fs::create_directories(f.root_ / "elsewhere");
             fs::create_directory_symlink(f.root_ / "elsewhere", f.target_);
         },
         "The protected attendance folder could not be verified.",
         {}},
        {"new folder is a file",
         [](auto& f) {
             fs::create_directories(f.brand_);
             touch(f.target_);
         },
         "The protected attendance folder could not be verified.",
         {}},
    };
    for (const auto& c : cases) {
        // Rebuilding the root per case keeps each layout independent of the files the previous
        // case moved or created.
        fs::remove_all(root_);
        fs::create_directories(root_);
        c.layout(*this);
        auto resolved = resolve_protected_folder(app_);
        if (c.sentence != nullptr) {
            ASSERT_FALSE(resolved) << c.what;
            EXPECT_EQ(resolved.error(), c.sentence) << c.what;
        } else {
            ASSERT_TRUE(resolved) << c.what << ": " << resolved.error();
            EXPECT_EQ(*resolved, target_) << c.what;
            // The next start finds nothing left to move and the same folder.
            EXPECT_EQ(resolve_protected_folder(app_), target_) << c.what;
        }
        if (c.after)
            c.after(*this);
    }
}

TEST_F(ProtectedFolders, ApplicationFolderWithoutParentIsRefused) {
    for (const char* app : {"/", "relative"}) {
        // "/" has no parent, and a relative path has none to resolve, so both are refused with the
        // same sentence.
        auto resolved = resolve_protected_folder(app);
        ASSERT_FALSE(resolved) << app;
        EXPECT_EQ(resolved.error(), "The protected user folder is unavailable.") << app;
    }
}

TEST_F(ProtectedFolders, PrepareMakesAPrivateFolderAndRefusesALink) {
    auto prepared = prepare_protected_folder(target_);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(*prepared, target_);
    // Preparation leaves both the target and the roaming folder above it at owner-only
    // permissions. A second call on the existing folder succeeds.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(roaming_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(prepare_protected_folder(target_)) << "an existing folder is fine";

    const fs::path link = brand_ / "linked";
    fs::create_directory_symlink(target_, link);
    auto linked = prepare_protected_folder(link);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "Protected storage cannot use a symbolic link.");

    const fs::path file = brand_ / "file";
    touch(file);
    auto not_folder = prepare_protected_folder(file);
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error(), "Protected storage is unavailable.");
}

// Only files named by a lowercase, hyphenated version-4 UUID plus ".tmp" are removed. Uppercase,
// unhyphenated, version-1, prefixed or double-suffixed names stay, and so do links and directories
// with a matching name.
TEST_F(ProtectedFolders, PrepareRemovesOnlyTheLeftoversOfKilledSaves) {
    ASSERT_TRUE(prepare_protected_folder(target_));
    const std::string stale = "3f2b8c1e-9d4a-4e7b-8a6c-1b2d3e4f5a6b.tmp";
    const fs::path outside = root_ / "outside.tmp";
    touch(outside);
    const std::map<std::string, std::function<void(const fs::path&)>> kept = {
        {std::string(64, 'a') + ".enc", touch},
        {"3f2b8c1e-9d4a-4e7b-8a6c-1b2d3e4f5a6b.enc", touch},
        {"3F2B8C1E-9D4A-4E7B-8A6C-1B2D3E4F5A6B.tmp", touch},
        {"3f2b8c1e9d4a4e7b8a6c1b2d3e4f5a6b.tmp", touch},
        {"3f2b8c1e-9d4a-1e7b-8a6c-1b2d3e4f5a6b.tmp", touch},  // version 1
        {"3f2b8c1e-9d4a-4e7b-8a6c-1b2d3e4f5a6b.tmp.enc", touch},
        {"x3f2b8c1e-9d4a-4e7b-8a6c-1b2d3e4f5a6b.tmp", touch},
        {"notes.tmp", touch},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp",
         [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        {"9b2f4e1a-0c3d-4b5e-9f6a-7d8c9e0f1a2b.tmp",
         [](const fs::path& p) { fs::create_directory(p); }},
    };
    touch(target_ / stale);
    for (const auto& [name, make] : kept)
        make(target_ / name);

    ASSERT_TRUE(prepare_protected_folder(target_));
    // symlink_status checks the entry itself, so a removed name counts as gone and a link counts
    // as present even when it dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / stale)));
    for (const auto& [name, make] : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(target_ / name))) << name;
    EXPECT_TRUE(fs::exists(outside)) << "a link is never followed";
}

// XDG variables are used only when set, non-empty and absolute. Otherwise an absolute HOME is
// used, then the account home, and with none of these no folder is returned.
TEST(KnownFolders, XdgFoldersWithTheirFallbacks) {
    using Vars = std::map<std::string, std::string, std::less<>>;
    struct Case {
        const char* what;
        Vars vars;
        std::optional<std::string> account_home;
        std::optional<std::string> roaming, local;
    };
    const Case cases[] = {
        {"xdg set",
         {{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d"}, {"HOME", "/h"}},
         {},
         "/x/c",
         "/x/d"},
        {"xdg unset", {{"HOME", "/h"}}, {}, "/h/.config", "/h/.local/share"},
        {"xdg empty or relative",
         {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/d"}, {"HOME", "/h"}},
         {},
         "/h/.config",
         "/h/.local/share"},
        {"home unset", {}, "/acct", "/acct/.config", "/acct/.local/share"},
        {"home relative", {{"HOME", "h"}}, "/acct", "/acct/.config", "/acct/.local/share"},
        {"no home at all", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        FolderEnvironment env{
            .variable = [&](std::string_view name) -> std::optional<std::string> {
                // std::less<> lets the map be searched with the string_view name directly.
                auto it = c.vars.find(name);
                if (it == c.vars.end())
                    return std::nullopt;
                return it->second;
            },
            .account_home = [&] { return c.account_home; },
        };
        auto roaming = roaming_app_data_folder(env);
        auto local = local_app_data_folder(env);
        EXPECT_EQ(roaming ? std::optional<std::string>(*roaming) : std::nullopt, c.roaming)
            << c.what;
        EXPECT_EQ(local ? std::optional<std::string>(*local) : std::nullopt, c.local) << c.what;
    }
    // The program folder is the roaming folder with the application identifier appended.
    EXPECT_EQ(program_folder("/x/c"), fs::path("/x/c") / std::string(identity::kAppIdentifier));
}

}  // namespace
}  // namespace bv::core
