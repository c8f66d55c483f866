// The dynamic linker as the oracle of the search rule: a child loads the stand-in runtime with
// LD_DEBUG=libs, reaches glibc's own search by each route that meets it, and checks that every
// folder glibc listed for those routes is one the rule judged, on whatever processor it runs.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "approved_set_fixture.hpp"
#include "platform/loader/library_loader.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOracleChild = "BV_TEST_SEARCH_ORACLE_FOLDER";

// The names the routes ask for, found nowhere: glibc searches every list it has for them.
constexpr const char* kThroughDlsym = "libsgoracle-dlsym.so";
constexpr const char* kThroughLtdl = "libsgoracle-ltdl.so";
constexpr const char* kThroughOpener = "libsgoracle-opener.so";

using test::dlopen_is_glibcs;

TEST(LibrarySearchOracle, EveryFolderGlibcSearchesOnTheRoutesIsOneTheRuleJudged) {
    if (!dlopen_is_glibcs())
        GTEST_SKIP() << "dlopen is not glibc's own here (a sanitizer's runtime intercepts it): "
                        "glibc's search is the interceptor's, not the routes'";
    // LD_LIBRARY_PATH holds a folder missing below one only root can change: the rule passes it,
    // and glibc searches it with the folders below it that it searches on this processor.
    const auto parent = test::roots_own_folder();
    if (!parent)
        GTEST_SKIP() << "no folder only root can change to name on the library search path";
    const test::TempFolder folder("bv-oracle");
    const fs::path search = *parent / ("bv-absent-" + folder.path().filename().string());
    EXPECT_EQ(test::run_self_with("LibrarySearchOracleChild.*",
                                  {{"LD_LIBRARY_PATH", search.string()},
                                   {"LD_DEBUG", "libs"},
                                   {"LD_DEBUG_OUTPUT", (folder.path() / "ld-debug").string()},
                                   {kOracleChild, folder.path().string()}}),
              0)
        << "the child's failures are printed above";
}

// A folder as glibc writes it in its lists: no trailing slash.
std::string normal(const std::string& folder) {
    std::string text = fs::path(folder).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// One list glibc searched, as LD_DEBUG=libs shows it: the name looked for, where the list comes
// from ("LD_LIBRARY_PATH", "RUNPATH from file <object>", "system search path", ...) and its
// folders; the folders it tried a file in count as a list of their own.
struct Listing {
    std::string name;
    std::string source;
    std::vector<std::string> folders;
};

std::vector<Listing> glibc_listings(const std::string& output) {
    std::vector<Listing> listings;
    std::string name;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // "<pid>:\t<message>"
        const std::size_t colon = line.find(":\t");
        if (colon == std::string::npos)
            continue;
        std::string_view message = std::string_view(line).substr(colon + 2);
        while (message.starts_with(' '))
            message.remove_prefix(1);
        if (message.starts_with("find library=")) {
            message.remove_prefix(std::string_view("find library=").size());
            name = std::string(message.substr(0, message.find(" [")));
        } else if (message.starts_with("search path=")) {
            message.remove_prefix(std::string_view("search path=").size());
            const std::size_t open = message.rfind("\t\t(");
            if (open == std::string_view::npos || !message.ends_with(')'))
                continue;
            Listing listing{name, std::string(message.substr(open + 3)), {}};
            listing.source.pop_back();
            const std::string_view folders = message.substr(0, open);
            for (std::size_t start = 0; start < folders.size();) {
                const std::size_t end = std::min(folders.find(':', start), folders.size());
                listing.folders.emplace_back(folders.substr(start, end - start));
                start = end + 1;
            }
            listings.push_back(std::move(listing));
        } else if (message.starts_with("trying file=")) {
            message.remove_prefix(std::string_view("trying file=").size());
            listings.push_back(
                {name, "tried", {fs::path(std::string(message)).parent_path().string()}});
        }
    }
    return listings;
}

TEST(LibrarySearchOracleChild, TheRoutesSearchOnlyFoldersTheRuleJudged) {
    const char* dir = std::getenv(kOracleChild);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of the test with the dynamic linker as the oracle";
    if (!dlopen_is_glibcs())
        GTEST_SKIP() << "dlopen is not glibc's own here (a sanitizer's runtime intercepts it): "
                        "glibc's search is the interceptor's, not the routes'";
    const fs::path folder = dir;
    if (test::loaded_under("libltdl.so.7"))
        GTEST_SKIP() << "libltdl is loaded already: the library loaded before the set cannot be "
                        "the one that loads it";

    // The runtime with the main library that takes every route, and a library that has
    // libsgopener.so, a library of the system that opens names, open one.
    const fs::path runtime = folder / "runtime";
    test::copy_standins(runtime);
    fs::copy_file(test::shape_file("main-routes", "libsgfplib.so"), runtime / "libsgfplib.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(test::shape_file("asks-opener", "libsgasksopener.so"),
                  runtime / "libsgasksopener.so");
    std::vector<std::string> names = test::standin_file_names();
    names.emplace_back("libsgasksopener.so");
    // libsgopener.so carries a DT_RUNPATH. As real root, whose files the system's are, it is a
    // library of the set's system folder, loaded for the set; otherwise the program loads it
    // before the set, which then binds to it.
    const fs::path system = folder / "system";
    fs::create_directory(system);
    const fs::path opener = system / "libsgopener.so";
    fs::copy_file(test::shape_file("opener-runpath", "libsgopener.so"), opener);
    LoadRules rules;
    void* opener_before = nullptr;
    if (test::real_root()) {
        rules.system_folders.push_back(system.string());
    } else {
        opener_before = ::dlopen(opener.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(opener_before, nullptr) << ::dlerror();
    }
    // libltdl, which the main library needs, is loaded before the set as the need of a library
    // that carries a DT_RPATH.
    const fs::path before = test::shape_file("before-ltdl", "libsgbefore.so");
    void* before_handle = ::dlopen(before.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(before_handle, nullptr) << ::dlerror();

    std::set<std::string> judged;
    loader::record_judged_folders(
        [&](const std::string& judged_folder) { judged.insert(normal(judged_folder)); });
    test::SecugenStandIn standin;
    const test::StandinApproval approval(runtime, names);
    auto loaded = load_approved_set(runtime.string(), approval.files(), rules);
    loader::record_judged_folders(nullptr);
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());

    // The routes: a dlopen found with dlsym, a system library's own open (libltdl, loaded by the
    // library with the DT_RPATH), and the open of a library with a DT_RUNPATH that a member needs.
    const auto routes_open = reinterpret_cast<int (*)(int, const char*)>(
        find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_routes_open"));
    const auto asks_opener = reinterpret_cast<void* (*)(const char*)>(
        find_own_symbol(*loaded->member("libsgasksopener.so"), "sgfake_asks_opener_open"));
    ASSERT_TRUE(routes_open && asks_opener);
    EXPECT_FALSE(routes_open(SGFAKE_ROUTE_DLSYM_DEFAULT, kThroughDlsym));
    EXPECT_FALSE(routes_open(SGFAKE_ROUTE_LTDL, kThroughLtdl));
    EXPECT_EQ(asks_opener(kThroughOpener), nullptr);

    // glibc's answer, from this very process.
    std::ifstream debug(folder / ("ld-debug." + std::to_string(::getpid())));
    const std::string output{std::istreambuf_iterator<char>(debug),
                             std::istreambuf_iterator<char>()};
    const std::vector<Listing> listings = glibc_listings(output);
    std::set<std::string> system_folders;  // glibc's own, trusted as the system's
    for (const Listing& listing : listings) {
        if (listing.source == "system search path")
            system_folders.insert(listing.folders.begin(), listing.folders.end());
    }
    // The lists the routes meet: those glibc searched for their names, and the same lists
    // wherever else glibc showed them (whole the first time it searches one, afterwards without
    // the folders it found missing): LD_LIBRARY_PATH, the DT_RPATH of the library that loaded
    // libltdl, the DT_RUNPATH of libsgopener.so.
    const std::set<std::string> route_names = {kThroughDlsym, kThroughLtdl, kThroughOpener};
    const std::set<std::string> route_lists = {"LD_LIBRARY_PATH",
                                               "RPATH from file " + before.string(),
                                               "RUNPATH from file " + opener.string()};
    std::set<std::string> names_searched;
    std::set<std::string> lists_seen;
    for (const Listing& listing : listings) {
        if (route_names.contains(listing.name))
            names_searched.insert(listing.name);
        if (listing.source == "system search path" ||
            (!route_names.contains(listing.name) && !route_lists.contains(listing.source))) {
            continue;
        }
        if (!listing.folders.empty() && route_lists.contains(listing.source))
            lists_seen.insert(listing.source);
        for (const std::string& searched : listing.folders) {
            EXPECT_TRUE(judged.contains(normal(searched)) || system_folders.contains(searched))
                << searched << " (" << listing.source << ", looking for " << listing.name
                << ") is searched by glibc but was not judged";
        }
    }
    EXPECT_EQ(names_searched, route_names) << "a route did not meet glibc's search";
    EXPECT_EQ(lists_seen, route_lists) << "a list the routes meet was never shown whole";

    // The other way round: what the rule names as surely searched below a folder, glibc searches.
    // LD_LIBRARY_PATH was shown whole first, at start-up.
    const std::string search = std::getenv("LD_LIBRARY_PATH");
    for (const Listing& listing : listings) {
        if (listing.source != "LD_LIBRARY_PATH")
            continue;
        const std::set<std::string> listed(listing.folders.begin(), listing.folders.end());
        for (const loader::Subfolder& below : loader::searched_subfolders()) {
            if (below.surely) {
                EXPECT_TRUE(listed.contains((fs::path(search) / below.path).string()))
                    << below.path << " is named as searched below " << search
                    << ", which glibc does not search";
            }
        }
        break;
    }

    loaded = std::unexpected(LibraryFault::missing);
    ::dlclose(before_handle);
    if (opener_before != nullptr)
        ::dlclose(opener_before);
}

// Under a capability mask glibc leaves the capabilities out of the legacy folders it searches (the
// platform and tls stay): a child started with a mask and a root folder on LD_LIBRARY_PATH whose
// tls is another user's.
constexpr const char* kMaskChild = "BV_TEST_SEARCH_MASK_FOLDER";

TEST(LibrarySearchOracle, UnderACapabilityMaskTheLineNamesAsSearchedOnlyWhatGlibcSearches) {
    if (!dlopen_is_glibcs())
        GTEST_SKIP() << "dlopen is not glibc's own here (a sanitizer's runtime intercepts it)";
    if (!test::real_root())
        GTEST_SKIP() << "only real root can make a search path folder that is root's";
    const auto parent = test::roots_own_folder();
    if (!parent)
        GTEST_SKIP() << "no folder only root can change to make the search path folder in";
    const test::TempFolder search("bv-mask", *parent);
    using fs::perms;
    const perms shared = perms::owner_all | perms::group_read | perms::group_exec |
                         perms::others_read | perms::others_exec;
    fs::permissions(search.path(), shared);
    fs::create_directory(search.path() / "tls");
    ASSERT_EQ(::chown((search.path() / "tls").c_str(), 65534, 65534), 0);
    const test::TempFolder folder("bv-mask-oracle");
    test::copy_standins(folder.path() / "runtime");
    const std::pair<std::string, std::string> masks[] = {
        {"GLIBC_TUNABLES", "glibc.cpu.hwcap_mask=0"},
        {"LD_HWCAP_MASK", "0"},
    };
    for (const auto& mask : masks) {
        SCOPED_TRACE(mask.first);
        EXPECT_EQ(test::run_self_with("LibrarySearchMaskChild.*",
                                      {mask,
                                       {"LD_LIBRARY_PATH", search.path().string()},
                                       {"LD_DEBUG", "libs"},
                                       {"LD_DEBUG_OUTPUT", (folder.path() / "ld-debug").string()},
                                       {kMaskChild, folder.path().string()}}),
                  0)
            << "the child's failures are printed above";
    }
}

TEST(LibrarySearchMaskChild, TheFolderTheLineNamesAsSearchedIsOneGlibcSearches) {
    const char* dir = std::getenv(kMaskChild);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only as the child of the test of the capability mask";
    const fs::path folder = dir;
    const std::string search = std::getenv("LD_LIBRARY_PATH");
    const fs::path runtime = folder / "runtime";
    test::SecugenStandIn standin;
    const test::StandinApproval approval(runtime);
    ::testing::internal::CaptureStderr();
    auto loaded = load_approved_set(runtime.string(), approval.files());
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded);
    // "... LD_LIBRARY_PATH holds "<search>", below which the dynamic linker searches <folder>: ..."
    const std::string holds = "LD_LIBRARY_PATH holds \"" + search +
                              "\", below which the dynamic "
                              "linker ";
    const std::size_t at = written.find(holds);
    ASSERT_NE(at, std::string::npos) << written;
    std::string_view rest = std::string_view(written).substr(at + holds.size());
    const bool surely = rest.starts_with("searches ");
    ASSERT_TRUE(surely || rest.starts_with("may search ")) << written;
    rest.remove_prefix(surely ? 9 : 11);
    const std::string named(rest.substr(0, rest.find(": ")));
    const std::string tls = search + "/tls";
    EXPECT_TRUE(named.starts_with(tls)) << written;
    // tls, the folder at fault, is searched under any mask: the line names a folder glibc surely
    // searches.
    EXPECT_TRUE(surely) << written;
    EXPECT_TRUE(written.ends_with(": " + tls + " is not root's\n")) << written;

    std::ifstream debug(folder / ("ld-debug." + std::to_string(::getpid())));
    const std::string output{std::istreambuf_iterator<char>(debug),
                             std::istreambuf_iterator<char>()};
    bool listed = false;
    for (const Listing& listing : glibc_listings(output)) {
        if (listing.source != "LD_LIBRARY_PATH")
            continue;
        listed = true;
        const bool searched = std::find(listing.folders.begin(), listing.folders.end(), named) !=
                              listing.folders.end();
        EXPECT_TRUE(searched || !surely) << named << " is named as searched, which glibc does not";
        EXPECT_TRUE(std::find(listing.folders.begin(), listing.folders.end(), tls) !=
                    listing.folders.end())
            << "glibc does not search " << tls << " under the mask";
        // Every folder the rule holds as surely searched under the mask, glibc searches.
        for (const loader::Subfolder& below : loader::searched_subfolders()) {
            const std::string folder_below = (fs::path(search) / below.path).string();
            EXPECT_TRUE(!below.surely || std::find(listing.folders.begin(), listing.folders.end(),
                                                   folder_below) != listing.folders.end())
                << below.path << " is held as searched under the mask, which glibc does not";
        }
        break;
    }
    EXPECT_TRUE(listed) << "glibc never showed LD_LIBRARY_PATH";
}

}  // namespace
}  // namespace bv::platform
