#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "approved_set_fixture.hpp"
#include "elf_image.hpp"
#include "namespace_root.hpp"
#include "platform/loader/library_loader.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

using LibraryLoader = test::ApprovedSetTest;

TEST_F(LibraryLoader, SizeLimitIsCheckedBeforeAnyByteIsHashed) {
    struct Case {
        std::size_t size;
        LibraryFault fault;
    };
    // Not a library at all: one that passes the size check and its digest is refused as no
    // library of this machine; one byte more is refused before hashing although its digest is the
    // approved one.
    const Case cases[] = {{kLibrarySizeLimit, LibraryFault::load_failed},
                          {kLibrarySizeLimit + 1, LibraryFault::not_trusted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<std::uint8_t> bytes(c.size, 0x5a);
        test::write_file_bytes(folder_.path() / "libsized.so", bytes);
        auto loaded = load_one("libsized.so", test::sha256_text(bytes));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
    }
}

TEST_F(LibraryLoader, OnlyTheExactApprovedBytesLoad) {
    test::copy_standins(folder_.path());
    const fs::path file = folder_.path() / "libsgimage.so";
    const std::vector<std::uint8_t> original = test::read_file_bytes(file);
    const std::string approved = test::sha256_text(original);

    // The digest written in upper case never matches.
    auto shouted = load_one("libsgimage.so", upper(approved));
    ASSERT_FALSE(shouted);
    EXPECT_EQ(shouted.error(), LibraryFault::not_approved);

    // One changed byte anywhere never loads: first, middle and last.
    for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<std::uint8_t> changed = original;
        changed[at] ^= 0x01;
        test::write_file_bytes(file, changed);
        auto loaded = load_one("libsgimage.so", approved);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::not_approved);
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGIMAGE));

    test::write_file_bytes(file, original);
    auto loaded = load_one("libsgimage.so", approved);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGIMAGE));
}

TEST_F(LibraryLoader, AReleasedLibraryHasLeftMemory) {
    test::copy_standins(folder_.path());
    auto loaded = load_one("libsgfpamx.so", digest_in_folder("libsgfpamx.so"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->libraries().size(), 1u);
    const LoadedLibrary* library = loaded->member("libsgfpamx.so");
    ASSERT_NE(library, nullptr);
    const std::string name = library->load_name();
    EXPECT_TRUE(name.starts_with("/proc/self/fd/"));
    EXPECT_TRUE(test::loaded_under(name));
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));

    loaded->release();
    EXPECT_TRUE(loaded->libraries().empty());
    EXPECT_EQ(loaded->member("libsgfpamx.so"), nullptr);
    EXPECT_FALSE(test::loaded_under(name));
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));
    const auto unloads = standin_.calls(SGFAKE_LIBRARY_UNLOADED);
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0].library, SGFAKE_SGFPAMX);
}

TEST_F(LibraryLoader, ALibraryThatCannotUnloadLoadsAgainInEveryOperation) {
    // libsgnfiq.so is linked with -z nodelete: released, it stays in memory under the name it was
    // loaded by, and the next operation's sealed copy is likely to get the same descriptor.
    test::copy_standins(folder_.path());
    const fs::path file = folder_.path() / "libsgnfiq.so";
    const std::vector<std::uint8_t> original = test::read_file_bytes(file);
    const std::string approved = test::sha256_text(original);
    for (int operation = 1; operation <= 3; ++operation) {
        SCOPED_TRACE(operation);
        auto loaded = load_one("libsgnfiq.so", approved);
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
        EXPECT_NE(find_own_symbol(*loaded->member("libsgnfiq.so"), "sgfake_sgnfiq_marker"),
                  nullptr);
        loaded->release();
        EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGNFIQ)) << "glibc kept it";
    }
    // It was loaded once: the later operations answered with the copy kept in memory.
    EXPECT_EQ(standin_.calls(SGFAKE_LIBRARY_LOADED).size(), 1u);

    // What stays in memory never stands in for the file: a changed file is refused.
    std::vector<std::uint8_t> changed = original;
    changed[original.size() / 2] ^= 0x01;
    test::write_file_bytes(file, changed);
    auto refused = load_one("libsgnfiq.so", approved);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LibraryFault::not_approved);
}

TEST_F(LibraryLoader, DependenciesLoadFirstAndBindToTheApprovedMembers) {
    test::copy_standins(folder_.path());
    const auto files = standin_set(test::standin_file_names());
    auto loaded = load_approved_set(dir_, files);
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());

    // The main library waits for the three it needs; the others keep the set's order.
    std::vector<std::string> order;
    for (const auto& library : loaded->libraries()) {
        for (const auto& file : files) {
            if (loaded->member(file.file_name) == &library)
                order.emplace_back(file.file_name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"libsgimage.so", "libsgfpamx.so", "libsgnfiq.so",
                                               "libsgfplib.so", "libsgfdu03.so"}));
    // What the main library calls in its sibling is the approved copy's code.
    const LoadedLibrary& main = *loaded->member("libsgfplib.so");
    const LoadedLibrary& image = *loaded->member("libsgimage.so");
    EXPECT_EQ(::dlsym(main.handle(), "sgfake_sgimage_marker"),
              find_own_symbol(image, "sgfake_sgimage_marker"));
    // The by-name open of the family's library answers with the member.
    void* family = ::dlopen("libsgfdu03.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(family, loaded->member("libsgfdu03.so")->handle());
    ::dlclose(family);
}

TEST_F(LibraryLoader, ADependencyOfTheSystemFoldersIsLoadedFirstByItsPath) {
    // A library of the system's folders is root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    // The main library needs libsgimage.so, which here is no member but lies in a folder the
    // rules call the system's, and nowhere the dynamic linker would search.
    test::copy_standins(folder_.path());
    const fs::path system = folder_.path() / "system";
    fs::create_directory(system);
    fs::rename(folder_.path() / "libsgimage.so", system / "libsgimage.so");
    const auto files =
        standin_set({"libsgfpamx.so", "libsgnfiq.so", "libsgfplib.so", "libsgfdu03.so"});
    auto loaded = load_approved_set(dir_, files, LoadRules{.system_folders = {system.string()}});
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    // Loaded by its path, before the library that needs it.
    std::vector<std::string> names;
    for (const auto& library : loaded->libraries())
        names.push_back(library.load_name());
    const auto system_copy =
        std::find(names.begin(), names.end(), fs::canonical(system / "libsgimage.so").string());
    const auto main =
        std::find(names.begin(), names.end(), loaded->member("libsgfplib.so")->load_name());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_LT(system_copy, main);
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGIMAGE));
    loaded->release();
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGIMAGE));
}

TEST_F(LibraryLoader, DependencyRefusalTable) {
    // The libraries of the system folder are root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    test::copy_standins(folder_.path());
    const fs::path elsewhere = folder_.path() / "usr-local-lib";
    const fs::path system = folder_.path() / "system";
    fs::create_directory(elsewhere);
    fs::create_directory(system);
    const auto image = [&](const char* name, test::ElfImageShape shape) {
        test::write_file_bytes(folder_.path() / name, test::elf_image(shape));
    };
    // Images that would never load: every case is refused before anything is.
    image("libpath.so", {.soname = "libpath.so", .needed = {"/tmp/libx.so"}});
    image("liborigin.so", {.soname = "liborigin.so", .needed = {"$ORIGIN/libx.so"}});
    image("libdst.so", {.soname = "libdst.so", .needed = {"$LIB"}});
    image("libnoname.so", {.needed = {"libc.so.6"}});
    image("libother.so", {.soname = "libsomething.so"});
    image("libasks-noname.so", {.soname = "libasks-noname.so", .needed = {"libnoname.so"}});
    image("libasks-other.so", {.soname = "libasks-other.so", .needed = {"libother.so"}});
    image("libring-a.so", {.soname = "libring-a.so", .needed = {"libring-b.so"}});
    image("libring-b.so", {.soname = "libring-b.so", .needed = {"libring-a.so"}});
    image("libtwin-a.so", {.soname = "libtwin.so"});
    image("libtwin-b.so", {.soname = "libtwin.so"});
    image("libc.so.6", {.soname = "libc.so.6"});
    image("libneeds-local.so", {.soname = "libneeds-local.so", .needed = {"libonly-local.so"}});
    test::write_file_bytes(elsewhere / "libonly-local.so",
                           test::elf_image({.soname = "libonly-local.so"}));
    image("libneeds-sibling.so", {.soname = "libneeds-sibling.so", .needed = {"libunapproved.so"}});
    image("libunapproved.so", {.soname = "libunapproved.so"});
    // A library of the system folders, and a development link to it under a name it does not carry.
    test::write_file_bytes(system / "libsys.so.1", test::elf_image({.soname = "libsys.so.1"}));
    fs::create_symlink("libsys.so.1", system / "libsys.so");
    image("libneeds-dev-link.so", {.soname = "libneeds-dev-link.so", .needed = {"libsys.so"}});
    image("libsys-twin.so", {.soname = "libsys.so.1"});
    // Search paths beyond root's folders: a member's, and that of a system library it needs.
    image("librunpath-up.so",
          {.soname = "librunpath-up.so", .runpath = "$ORIGIN/../../tmp", .overlapping_load = true});
    image("librunpath-empty.so", {.soname = "librunpath-empty.so", .runpath = "/usr/lib:"});
    image("librunpath-proc.so", {.soname = "librunpath-proc.so", .runpath = "/proc/self/cwd"});
    test::write_file_bytes(system / "libsys-runpath.so.1",
                           test::elf_image({.soname = "libsys-runpath.so.1", .runpath = "/tmp"}));
    image("libneeds-runpath.so",
          {.soname = "libneeds-runpath.so", .needed = {"libsys-runpath.so.1"}});

    struct Case {
        const char* name;
        std::vector<std::string> members;
        LibraryFault fault;
    };
    const Case cases[] = {
        {"a dependency by path", {"libpath.so"}, LibraryFault::dependency_refused},
        {"a dependency by a placeholder path", {"liborigin.so"}, LibraryFault::dependency_refused},
        {"a dependency by a placeholder", {"libdst.so"}, LibraryFault::dependency_refused},
        {"a dependency on a member without a SONAME (a family library needing the main one)",
         {"libasks-noname.so", "libnoname.so"},
         LibraryFault::name_unbound},
        {"a dependency on a member under another SONAME",
         {"libasks-other.so", "libother.so"},
         LibraryFault::name_unbound},
        {"two members of one SONAME",
         {"libtwin-a.so", "libtwin-b.so"},
         LibraryFault::dependency_refused},
        {"a ring of members", {"libring-a.so", "libring-b.so"}, LibraryFault::dependency_refused},
        {"a member whose SONAME answers with another object",
         {"libc.so.6"},
         LibraryFault::dependency_refused},
        {"a member whose SONAME names a library of the system folders",
         {"libsys-twin.so"},
         LibraryFault::name_taken},
        {"a dependency found only outside the system folders",
         {"libneeds-local.so"},
         LibraryFault::dependency_refused},
        {"a dependency reached through a development link",
         {"libneeds-dev-link.so"},
         LibraryFault::dependency_refused},
        {"a dependency beside the members but not approved",
         {"libneeds-sibling.so"},
         LibraryFault::dependency_unapproved},
        {"a member's search path holding $ORIGIN, of which no copy without it can be made",
         {"librunpath-up.so"},
         LibraryFault::search_path_unsafe},
        {"a member's search path with an empty element (the working folder)",
         {"librunpath-empty.so"},
         LibraryFault::search_path_unsafe},
        {"a member's search path into /proc (the working folder of whoever looks)",
         {"librunpath-proc.so"},
         LibraryFault::search_path_unsafe},
        {"a system library needed with a search path others may write to",
         {"libneeds-runpath.so"},
         LibraryFault::search_path_unsafe},
        {"the main library without its sibling",
         {"libsgfpamx.so", "libsgnfiq.so", "libsgfplib.so"},
         LibraryFault::dependency_unapproved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_approved_set(dir_, standin_set(c.members),
                                        LoadRules{.system_folders = {system.string()}});
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
        EXPECT_TRUE(standin_.calls(SGFAKE_LIBRARY_LOADED).empty());
    }
}

TEST_F(LibraryLoader, RefusesWhatIsNotARegularFileInPlace) {
    test::copy_standins(folder_.path());
    const std::string approved = digest_in_folder("libsgimage.so");
    fs::create_symlink(folder_.path() / "libsgimage.so", folder_.path() / "liblink.so");
    fs::create_directory(folder_.path() / "libdir.so");
    ASSERT_EQ(::mkfifo((folder_.path() / "libfifo.so").c_str(), 0600), 0);

    struct Case {
        const char* name;
        LibraryFault fault;
    };
    const Case cases[] = {{"libmissing.so", LibraryFault::missing},
                          {"liblink.so", LibraryFault::not_trusted},
                          {"libdir.so", LibraryFault::not_trusted},
                          {"libfifo.so", LibraryFault::not_trusted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_one(c.name, approved);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
    }
}
TEST_F(LibraryLoader, AFileSwappedAfterItsCheckIsRefusedWithoutBlocking) {
    const fs::path regular = folder_.path() / "libregular.so";
    test::write_file_bytes(regular, {1, 2, 3});
    struct stat seen {};
    ASSERT_EQ(::lstat(regular.c_str(), &seen), 0);

    // A FIFO that nobody writes to, swapped in after lstat saw a regular file: opening it for
    // reading would wait for a writer without O_NONBLOCK.
    const fs::path fifo = folder_.path() / "libswapped.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::promise<std::expected<SealedCopy, LibraryFault>> done;
    auto result = done.get_future();
    std::thread([&done, fifo, seen] {
        done.set_value(copy_checked_file(fifo.string(), seen));
    }).detach();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the open blocked";
    auto copy = result.get();
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), LibraryFault::changed);

    // Another regular file, or the same one grown past the limit after lstat.
    const fs::path other = folder_.path() / "libother.so";
    test::write_file_bytes(other, {1, 2, 3});
    auto swapped = copy_checked_file(other.string(), seen);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), LibraryFault::changed);
    test::write_file_bytes(regular, std::vector<std::uint8_t>(17, 0));
    auto grown = copy_checked_file(regular.string(), seen, 16);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), LibraryFault::not_trusted);
}

TEST_F(LibraryLoader, TheCopyIsSealedAndHashedAsRead) {
    const fs::path file = folder_.path() / "libbytes.so";
    const std::vector<std::uint8_t> bytes = {'b', 'y', 't', 'e', 's'};
    test::write_file_bytes(file, bytes);
    struct stat seen {};
    ASSERT_EQ(::lstat(file.c_str(), &seen), 0);
    auto copy = copy_checked_file(file.string(), seen);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sha256_hex, test::sha256_text(bytes));
    const int seals = ::fcntl(copy->fd.get(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(::pwrite(copy->fd.get(), "X", 1, 0), -1);
}

TEST_F(LibraryLoader, ANewCopyNeverTakesTheNameOfAnObjectLeftInMemory) {
    // An object loaded under /proc/self/fd/<n> whose descriptor was closed without unloading it:
    // the dynamic linker would answer a later dlopen of that name with this old object.
    test::copy_standins(folder_.path());
    const auto memfd_of = [&](const char* file) {
        const std::vector<std::uint8_t> bytes = test::read_file_bytes(folder_.path() / file);
        UniqueFd fd(::memfd_create(file, MFD_CLOEXEC));
        EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        return fd;
    };
    UniqueFd first = memfd_of("libsgimage.so");
    const int number = first.get();
    const std::string name = "/proc/self/fd/" + std::to_string(number);
    void* stale = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(stale, nullptr) << ::dlerror();
    first.close();

    UniqueFd second = memfd_of("libsgfpamx.so");
    if (second.get() != number) {
        ::dlclose(stale);
        GTEST_SKIP() << "the descriptor number was not reused";
    }
    auto loaded = load_sealed_copy(std::move(second));
    ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    EXPECT_NE(loaded->load_name(), name);
    EXPECT_NE(loaded->handle(), stale);
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));
    loaded->release();
    ::dlclose(stale);
}

// Whether the object behind `handle` was mapped from `file`: its first segment, which holds its
// ELF header, its dynamic symbols and their names and which relocation never writes, has the
// file's bytes. Another library's object never does.
bool mapped_from(void* handle, const std::vector<std::uint8_t>& file) {
    link_map* map = nullptr;
    if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    struct Search {
        const link_map* map;
        const std::vector<std::uint8_t>* file;
        bool same = false;
    } search{map, &file};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            if (info->dlpi_addr != s.map->l_addr || info->dlpi_name == nullptr ||
                std::strcmp(info->dlpi_name, s.map->l_name) != 0) {
                return 0;
            }
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || segment.p_offset != 0)
                    continue;
                const std::size_t size = std::min<std::size_t>(segment.p_filesz, s.file->size());
                s.same =
                    size > 0 &&
                    std::memcmp(reinterpret_cast<const void*>(info->dlpi_addr + segment.p_vaddr),
                                s.file->data(), size) == 0;
            }
            return 1;
        },
        &search);
    return search.same;
}

TEST_F(LibraryLoader, AnotherLibraryOnTheNumberOfAReleasedCopyNeverAnswersForIt) {
    // A copy of libsgimage.so loaded and released leaves memory and frees the number of the
    // descriptor it was loaded under. Another library loaded under that very number must never
    // answer for libsgimage.so in a later load.
    test::copy_standins(folder_.path());
    const std::vector<std::uint8_t> image = test::read_file_bytes(folder_.path() / "libsgimage.so");
    std::string name;
    {
        auto first = load_one("libsgimage.so", test::sha256_text(image));
        ASSERT_TRUE(first) << static_cast<int>(first.error());
        name = first->member("libsgimage.so")->load_name();
    }
    ASSERT_FALSE(test::loaded_under(name));
    const int number = std::stoi(name.substr(std::strlen("/proc/self/fd/")));

    const fs::path amx = folder_.path() / "libsgfpamx.so";
    struct stat seen {};
    ASSERT_EQ(::lstat(amx.c_str(), &seen), 0);
    auto copy = copy_checked_file(amx.string(), seen);
    ASSERT_TRUE(copy);
    UniqueFd on_number(::fcntl(copy->fd.get(), F_DUPFD_CLOEXEC, number));
    if (on_number.get() != number)
        GTEST_SKIP() << "descriptor " << number << " was taken again before the test could";
    copy->fd.close();
    auto other = load_sealed_copy(std::move(on_number));
    ASSERT_TRUE(other) << static_cast<int>(other.error());
    ASSERT_EQ(other->load_name(), name);

    auto again = load_one("libsgimage.so", test::sha256_text(image));
    ASSERT_TRUE(again) << static_cast<int>(again.error());
    const LoadedLibrary& member = *again->member("libsgimage.so");
    EXPECT_NE(member.handle(), other->handle());
    EXPECT_TRUE(mapped_from(member.handle(), image)) << "libsgimage.so is another library";
}

TEST_F(LibraryLoader, SetsLoadedAndReleasedOnTwoThreadsNeverAnswerWithAnotherLibrary) {
    // Two threads load and release the runtime again and again, its main library opening the
    // family's library by name; one of them loads a library of other bytes in between, which takes
    // the descriptor numbers that released copies leave. The runtime's members are shared between
    // the two whenever both hold them.
    test::copy_standins(folder_.path());
    fs::copy_file(test::planted_standin_folder() / "libsgextra.so",
                  folder_.path() / "libsgextra.so");
    const auto files = standin_set(test::standin_file_names());
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> bytes;
    for (const auto& name : test::standin_file_names())
        bytes[name] = test::read_file_bytes(folder_.path() / name);
    bytes["libsgextra.so"] = test::read_file_bytes(folder_.path() / "libsgextra.so");
    const std::string extra_digest = test::sha256_text(bytes["libsgextra.so"]);
    const ApprovedFile extra{"libsgextra.so", extra_digest, false};

    // What went wrong in one round, empty when nothing did.
    const auto runtime_round = [&]() -> std::string {
        auto loaded = load_approved_set(dir_, files);
        if (!loaded)
            return "the runtime refused: " + std::to_string(static_cast<int>(loaded.error()));
        for (const auto& file : files) {
            if (!mapped_from(loaded->member(file.file_name)->handle(),
                             bytes.find(file.file_name)->second)) {
                return std::string(file.file_name) + " is another library";
            }
        }
        using Open = void* (*)(const char*);
        const auto open = reinterpret_cast<Open>(
            find_own_symbol(*loaded->member("libsgfplib.so"), "sgfake_sgfplib_open_library"));
        void* family = open != nullptr ? open("libsgfdu03.so") : nullptr;
        const bool own = family != nullptr && family == loaded->member("libsgfdu03.so")->handle();
        if (family != nullptr)
            ::dlclose(family);
        return own ? std::string() : "the family's library opened by name is not the member";
    };
    const auto extra_round = [&]() -> std::string {
        auto loaded = load_approved_set(dir_, std::span(&extra, 1));
        if (!loaded)
            return "libsgextra.so refused: " + std::to_string(static_cast<int>(loaded.error()));
        if (!mapped_from(loaded->member(extra.file_name)->handle(), bytes.at("libsgextra.so")))
            return "libsgextra.so is another library";
        return {};
    };
    constexpr int kRounds = 6;
    std::vector<std::string> faults;  // the other thread's, read once it has ended
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (std::string fault : {runtime_round(), extra_round()}) {
                if (!fault.empty())
                    faults.push_back(std::move(fault));
            }
        }
    });
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(runtime_round(), "") << "round " << i;
    other.join();
    EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST_F(LibraryLoader, OwnSymbolsOnlyNeverADependencys) {
    // The main library needs its siblings: dlsym through its handle finds their symbols too.
    test::copy_standins(folder_.path());
    auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
    ASSERT_TRUE(loaded);
    const LoadedLibrary& main = *loaded->member("libsgfplib.so");
    ASSERT_NE(::dlsym(main.handle(), "sgfake_sgimage_marker"), nullptr);
    EXPECT_EQ(find_own_symbol(main, "sgfake_sgimage_marker"), nullptr);
    EXPECT_NE(find_own_symbol(main, "SGFPM_Create"), nullptr);
    EXPECT_EQ(find_own_symbol(main, "no_such_symbol"), nullptr);
}

TEST_F(LibraryLoader, InTheSystemFolderLinksToRootOwnedFilesOfTheFolderAreFollowed) {
    // The links and files of the system folder are root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    // The vendor's layout: versioned files, a SONAME link and a development link to each; the
    // family's library without a SONAME, so that only the links name it.
    test::copy_standins(folder_.path());
    fs::copy_file(test::shape_file("family-unnamed", "libsgfdu03.so"),
                  folder_.path() / "libsgfdu03.so", fs::copy_options::overwrite_existing);
    const auto files = standin_set(test::standin_file_names());
    for (const auto& file : files) {
        const std::string name(file.file_name);
        fs::rename(folder_.path() / name, folder_.path() / (name + ".4.2.1"));
        fs::create_symlink(name + ".4.2.1", folder_.path() / (name + ".4"));
        fs::create_symlink(folder_.path() / (name + ".4"), folder_.path() / name);
    }
    auto refused = load_approved_set(dir_, files);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LibraryFault::not_trusted) << "links outside the system folder";

    const LoadRules system_rules{.follow_links = true};
    {
        auto loaded = load_approved_set(dir_, files, system_rules);
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
        test::open_a_reader_through(*loaded, standin_);
    }

    // A file approved under its versioned name answers the name the main library opens.
    std::vector<ApprovedFile> versioned = files;
    const std::string family = "libsgfdu03.so.4.2.1";
    versioned.back().file_name = family;
    {
        auto loaded = load_approved_set(dir_, versioned, system_rules);
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
        test::open_a_reader_through(*loaded, standin_);
    }

    // A link leading out of the folder, or a file owned by another user (whether a link leads to
    // it or not), is not followed.
    const fs::path outside = folder_.path() / "outside";
    fs::create_directory(outside);
    fs::copy_file(folder_.path() / "libsgimage.so.4.2.1", outside / "libsgimage.so.4.2.1");
    const fs::path image = folder_.path() / "libsgimage.so";
    const fs::path image_file = folder_.path() / "libsgimage.so.4.2.1";
    // Real root's file, which appears as another user's to the root of a user namespace.
    const std::string real_roots = "/etc/passwd";
    struct Case {
        const char* name;
        std::function<bool()> arrange;  // false: it cannot be arranged here
        std::vector<ApprovedFile> files;
    };
    std::vector<ApprovedFile> image_by_file = files;
    image_by_file.front().file_name = "libsgimage.so.4.2.1";
    const Case cases[] = {
        {"a link out of the folder",
         [&] {
             fs::remove(image);
             fs::create_symlink(outside / "libsgimage.so.4.2.1", image);
             return true;
         },
         files},
        {"a file of another user that a link leads to",
         [&] {
             fs::remove(image);
             fs::create_symlink("libsgimage.so.4.2.1", image);
             return test::make_another_users(image_file.string(), real_roots);
         },
         files},
        {"a file of another user named as it stands",
         [&] {
             struct stat st {};
             return ::stat(image_file.c_str(), &st) == 0 && st.st_uid != 0;
         },
         image_by_file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.arrange());
        auto loaded = load_approved_set(dir_, c.files, system_rules);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::not_trusted);
    }
    test::end_another_users(image_file.string());
}

TEST_F(LibraryLoader, InTheSystemFolderALinkOfAnotherUserIsNotFollowed) {
    if (::geteuid() != 0 || test::in_namespace_root())
        GTEST_SKIP() << "only real root can give a link to another user";
    test::copy_standins(folder_.path());
    const auto files = standin_set(test::standin_file_names());
    const fs::path image = folder_.path() / "libsgimage.so";
    fs::rename(image, folder_.path() / "libsgimage.so.4.2.1");
    fs::create_symlink("libsgimage.so.4.2.1", image);
    const LoadRules system_rules{.follow_links = true};
    {
        auto loaded = load_approved_set(dir_, files, system_rules);
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
    }
    ASSERT_EQ(::lchown(image.c_str(), 65534, 65534), 0);
    auto refused = load_approved_set(dir_, files, system_rules);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LibraryFault::not_trusted);
}

}  // namespace
}  // namespace bv::platform
