#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "approved_set_fixture.hpp"
#include "namespace_root.hpp"
#include "platform/loader/library_loader.hpp"
#include "platform/loader/library_loader_parts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using LibraryLoader = test::ApprovedSetTest;
using MembersOpensByName = test::MembersOpensByNameTest;

TEST_F(MembersOpensByName, AnUnnamedFamilyLibraryCallingBackLoadsAndOpens) {
    load_and_open();
    // The rest of the program keeps the dynamic linker's own answer: no object by that name.
    EXPECT_EQ(::dlopen("libsgfdu03.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(MembersOpensByName, WhatTheRuntimesOpensByNameAreAnswered) {
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    using Open = void* (*)(const char*);
    const auto open = reinterpret_cast<Open>(
        find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_sgfplib_open_library"));
    ASSERT_NE(open, nullptr);
    const auto load_name = [](void* handle) {
        link_map* map = nullptr;
        return handle != nullptr && ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0
                   ? std::string(map->l_name)
                   : std::string();
    };

    // A member by its file name: the member itself.
    void* member = open("libsgfdu03.so");
    EXPECT_EQ(member, loaded->member("libsgfdu03.so")->handle());
    // A library of the system's folders by its SONAME: loaded by its full path there.
    bool bzip2 = false;
    for (const auto& folder : system_library_folders())
        bzip2 = bzip2 || fs::exists(fs::path(folder) / "libbz2.so.1.0");
    void* system = bzip2 ? open("libbz2.so.1.0") : nullptr;
    void* versioned = nullptr;
    if (bzip2) {
        EXPECT_TRUE(load_name(system).starts_with("/")) << load_name(system);
        EXPECT_NE(load_name(system), "libbz2.so.1.0");
        // A full path into a system folder opens that very file, under its versioned name too.
        const std::string file = fs::canonical(load_name(system)).string();
        EXPECT_NE(file.find("libbz2.so.1.0."), std::string::npos) << file;
        versioned = open(file.c_str());
        EXPECT_EQ(versioned, system) << file;
    }
    // Nothing else: a development link, a path into the working folder or elsewhere, a name
    // found nowhere.
    const std::string planted = (test::planted_standin_folder() / "libsgfdu03.so").string();
    for (const char* refused : {"libbz2.so", "./libsgfdu03.so", planted.c_str(), "libnothing.so"}) {
        ::dlerror();
        void* handle = open(refused);
        EXPECT_EQ(handle, nullptr) << refused << " answered with " << load_name(handle);
        // As after glibc's own failures, dlerror says why: code printing strlen(dlerror()) runs.
        const char* error = ::dlerror();
        ASSERT_NE(error, nullptr) << refused;
        EXPECT_NE(std::string_view(error).find(refused), std::string_view::npos) << error;
        EXPECT_GT(std::strlen(error), 0u);
    }
    for (void* handle : {member, system, versioned}) {
        if (handle != nullptr)
            ::dlclose(handle);
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
}

TEST_F(LibraryLoader, AnotherSetsMemberNeverAnswersAName) {
    // The family's library loaded as a set of its own; the runtime without it opens it by name.
    test::copy_standins(folder_.path());
    auto other = load_one("libsgfdu03.so", digest_in_folder("libsgfdu03.so"));
    ASSERT_TRUE(other) << static_cast<int>(other.error());
    auto loaded = load_approved_set(
        dir_, standin_set({"libsgimage.so", "libsgfpamx.so", "libsgnfiq.so", "libsgfplib.so"}));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    using Open = void* (*)(const char*);
    const auto open = reinterpret_cast<Open>(
        find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_sgfplib_open_library"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open("libsgfdu03.so"), nullptr);
    EXPECT_NE(::dlerror(), nullptr);
}

TEST_F(LibraryLoader, AnOpenReachedByAJumpIsAnsweredByTheCallersSetNotTheLatest) {
    // The runtime jumps to dlopen, so the call's return address lies in this test's code; a set
    // loaded after the runtime's is the latest. The call is still the runtime's set's.
    test::copy_standins(folder_.path());
    fs::copy_file(test::planted_standin_folder() / "libsgextra.so",
                  folder_.path() / "libsgextra.so");
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    using Open = void* (*)(const char*);
    const auto open = reinterpret_cast<Open>(
        find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_sgfplib_open_by_jump"));
    if (open == nullptr)
        GTEST_SKIP() << "the stand-in jumps to dlopen on x86-64 only";
    auto later = load_one("libsgextra.so", digest_in_folder("libsgextra.so"));
    ASSERT_TRUE(later) << static_cast<int>(later.error());

    void* family = open("libsgfdu03.so");
    EXPECT_EQ(family, loaded->member("libsgfdu03.so")->handle()) << ::dlerror();
    if (family != nullptr)
        ::dlclose(family);
}

TEST_F(LibraryLoader, ACopyThatFindsEveryDoorTakenIsRefusedAndLoadsOnceOneIsFree) {
    // Copies of a library that calls dlopen, each of bytes of its own (a number appended) and a
    // set of its own, each keeping a door while it stays in memory. Once every door is taken the
    // next copy is refused: none of its calls could be known as its set's.
    const std::vector<std::uint8_t> opener =
        test::read_file_bytes(test::shape_file("opener-unnamed", "libsgopener.so"));
    const auto load_copy = [&](std::size_t number) {
        std::vector<std::uint8_t> bytes = opener;
        for (char digit : std::to_string(number))
            bytes.push_back(static_cast<std::uint8_t>(digit));
        const std::string name = "libsgopener-" + std::to_string(number) + ".so";
        test::write_file_bytes(folder_.path() / name, bytes);
        return std::pair{name, load_one(name, test::sha256_text(bytes))};
    };
    std::vector<LoadedLibrarySet> sets;
    constexpr std::size_t kMoreThanEnough = 256;
    std::size_t number = 0;
    for (; number < kMoreThanEnough; ++number) {
        auto [name, loaded] = load_copy(number);
        if (!loaded) {
            EXPECT_EQ(loaded.error(), LibraryFault::load_failed);
            break;
        }
        sets.push_back(std::move(*loaded));
    }
    ASSERT_LT(number, kMoreThanEnough) << "no copy was ever refused";
    ASSERT_FALSE(sets.empty());

    // The first copy leaves memory with its set, and its door is free: the refused copy loads, and
    // its own call of dlopen is answered by its set.
    sets.front().release();
    auto [name, loaded] = load_copy(number);
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const LoadedLibrary& member = *loaded->member(name);
    const auto open =
        reinterpret_cast<void* (*)(const char*)>(find_own_symbol(member, "sgfake_opener_open"));
    ASSERT_NE(open, nullptr);
    void* itself = open(name.c_str());
    EXPECT_EQ(itself, member.handle()) << ::dlerror();
    if (itself != nullptr)
        ::dlclose(itself);
}

TEST_F(LibraryLoader, ACallThroughTheDoorOfACopyNoSetHoldsIsRefused) {
    // A library whose calls of dlopen reach the gate through its copy's door, loaded as a set of
    // its own and released; then the image library as the latest set, which answers its own name.
    // A call through the released copy's door belongs to no set: nothing answers it.
    test::copy_standins(folder_.path());
    using Open = void* (*)(const char*, int);
    struct Case {
        const char* name;
        const char* shape;
        bool kept_door;  // called through a pointer to the door kept from before the release
    };
    const Case cases[] = {
        {"code of a library the dynamic linker keeps after its set's release", "opener-nodelete",
         false},
        {"a pointer to the door of a copy that has left memory", "opener-unnamed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(test::shape_file(c.shape, "libsgopener.so"),
                      folder_.path() / "libsgopener.so", fs::copy_options::overwrite_existing);
        auto released = load_one("libsgopener.so", digest_in_folder("libsgopener.so"));
        ASSERT_TRUE(released) << static_cast<int>(released.error());
        const LoadedLibrary& opener = *released->member("libsgopener.so");
        std::function<void*(const char*)> call;
        if (c.kept_door) {
            const auto door =
                reinterpret_cast<Open (*)()>(find_own_symbol(opener, "sgfake_opener_dlopen"))();
            ASSERT_NE(door, nullptr);
            call = [door](const char* name) { return door(name, RTLD_NOW); };
        } else {
            call = reinterpret_cast<void* (*)(const char*)>(
                find_own_symbol(opener, "sgfake_opener_open"));
        }
        released->release();
        auto latest = load_one("libsgimage.so", digest_in_folder("libsgimage.so"));
        ASSERT_TRUE(latest) << static_cast<int>(latest.error());

        ::dlerror();
        void* answer = call("libsgimage.so");
        EXPECT_EQ(answer, nullptr) << "answered for the latest set";
        if (answer != nullptr)
            ::dlclose(answer);
        const char* error = ::dlerror();
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string_view(error).find("libsgimage.so"), std::string_view::npos) << error;
    }
}

// The routes by which code of the runtime may reach the dynamic linker with a name.
struct Route {
    const char* name;
    int route;
};
constexpr Route kRoutes[] = {
    {"its own dlopen (answered by the loader)", SGFAKE_ROUTE_DLOPEN},
    {"dlopen found with dlsym(RTLD_DEFAULT)", SGFAKE_ROUTE_DLSYM_DEFAULT},
    {"dlopen found with dlsym(RTLD_NEXT)", SGFAKE_ROUTE_DLSYM_NEXT},
    {"dlopen found with dlvsym", SGFAKE_ROUTE_DLVSYM},
    {"dlopen found with dlsym on dlopen(NULL)", SGFAKE_ROUTE_SELF_HANDLE},
    {"a dlopen pointer its constructor stored before the loader routed it", SGFAKE_ROUTE_STORED},
    {"dlmopen(LM_ID_BASE)", SGFAKE_ROUTE_DLMOPEN_BASE},
    {"dlmopen(LM_ID_NEWLM)", SGFAKE_ROUTE_DLMOPEN_NEW},
    {"libltdl's lt_dlopen, a system library opening the name itself", SGFAKE_ROUTE_LTDL},
};

// The set with the main library that takes every route, loaded with the planted copies in the
// working folder.
class EveryRoute : public MembersOpensByName {
  protected:
    void SetUp() override {
        MembersOpensByName::SetUp();
        use_main("main-routes");
        fs::current_path(test::planted_standin_folder());
    }
    void TearDown() override { fs::current_path(before_); }

    template <typename Fn>
    Fn main_entry(const LoadedLibrarySet& set, const char* name) {
        return reinterpret_cast<Fn>(find_own_symbol(*set.member("libsgfplib.so"), name));
    }

  private:
    const fs::path before_ = fs::current_path();
};

TEST_F(EveryRoute, NoRouteReachesAPlantedCopyAndSystemLibrariesStillOpenBySoname) {
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const auto open = main_entry<int (*)(int, const char*)>(*loaded, "sgfake_routes_open");
    ASSERT_NE(open, nullptr);
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(open(r.route, SGFAKE_PLANTED_ONLY_LIBRARY));
        // A new namespace would load a second C library; the others answer with the system's.
        if (r.route != SGFAKE_ROUTE_DLMOPEN_NEW) {
            EXPECT_TRUE(open(r.route, "libm.so.6"));
        }
        EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    }
    for (const auto& e : standin_.calls(SGFAKE_LIBRARY_LOADED))
        EXPECT_NE(e.library, SGFAKE_PLANTED) << "a planted copy's constructor ran";
}

TEST_F(EveryRoute, OpensMadeWhileTheSetLoadsAreAnsweredByItsLoadedMembers) {
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    const auto opened = main_entry<int (*)(int)>(*loaded, "sgfake_routes_opened_in_constructor");
    ASSERT_NE(opened, nullptr);
    // The main library's constructor ran before the loader routed its own dlopen.
    EXPECT_FALSE(opened(SGFAKE_CONSTRUCTOR_PLANTED)) << "a planted name";
    EXPECT_TRUE(opened(SGFAKE_CONSTRUCTOR_SIBLING))
        << "a member loaded before it, by its own dlopen";
    EXPECT_TRUE(opened(SGFAKE_CONSTRUCTOR_THROUGH))
        << "the same member through an earlier member's dlopen, which the loader answers";
    EXPECT_FALSE(opened(SGFAKE_CONSTRUCTOR_LATER)) << "a member not loaded yet";
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    test::open_a_reader_through(*loaded, standin_);
}

}  // namespace
}  // namespace bv::platform
