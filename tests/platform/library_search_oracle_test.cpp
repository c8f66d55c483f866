// The dynamic linker as the oracle of the search rule: a child loads the stand-in runtime with
// LD_DEBUG=libs, reaches glibc's own search by each route that meets it, and checks that every
// folder glibc listed for those routes is one the rule judged, on whatever processor it runs.
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "approved_set_fixture.hpp"
#include "platform/library_loader.hpp"
#include "platform/library_loader_parts.hpp"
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

// Whether the dlopen that code of the process finds is glibc's own. A sanitizer's runtime puts its
// own in front, and glibc then takes that runtime for the caller of every open by name: the
// searches are no longer those of the libraries that asked.
bool dlopen_is_glibcs() {
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr)
        return false;
    const bool glibcs = ::dlsym(libc, "dlopen") == ::dlsym(RTLD_DEFAULT, "dlopen");
    ::dlclose(libc);
    return glibcs;
}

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

}  // namespace
}  // namespace bv::platform
