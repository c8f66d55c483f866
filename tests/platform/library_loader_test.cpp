#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "elf_image.hpp"
#include "namespace_root.hpp"
#include "platform/library_loader.hpp"
#include "platform/library_loader_parts.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
    return hex_lower(sha256(bytes));
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool loaded_under(const std::string& name) {
    void* probe = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (probe != nullptr)
        ::dlclose(probe);
    return probe != nullptr;
}

class LibraryLoader : public ::testing::Test {
  protected:
    test::TempFolder folder_{"bv-loader"};
    test::SecugenStandIn standin_;
    const std::string dir_ = folder_.path().string();

    // One library, loaded as a set of its own (nothing asks for it by name).
    std::expected<LoadedLibrarySet, LibraryFault> load_one(std::string_view name,
                                                           const std::string& digest,
                                                           const LoadRules& rules = {}) {
        const ApprovedFile file{name, digest, false};
        return load_approved_set(dir_, std::span(&file, 1), rules);
    }

    std::string digest_in_folder(std::string_view name) const {
        return digest_of(read_all(folder_.path() / name));
    }

    // The members of that name as they lie in the test's folder, with their digests; the family
    // libraries may call back into the main library. Valid until the next call.
    std::vector<ApprovedFile> standin_set(std::vector<std::string> names) {
        names_ = std::move(names);
        digests_.clear();
        for (const auto& name : names_)
            digests_.push_back(digest_in_folder(name));
        std::vector<ApprovedFile> files;
        for (std::size_t i = 0; i < names_.size(); ++i)
            files.push_back({names_[i], digests_[i], names_[i] == "libsgfplib.so"});
        return files;
    }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> digests_;
};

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
        write_all(folder_.path() / "libsized.so", bytes);
        auto loaded = load_one("libsized.so", digest_of(bytes));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
    }
}

TEST_F(LibraryLoader, OnlyTheExactApprovedBytesLoad) {
    test::copy_standins(folder_.path());
    const fs::path file = folder_.path() / "libsgimage.so";
    const std::vector<std::uint8_t> original = read_all(file);
    const std::string approved = digest_of(original);

    // The digest written in upper case never matches.
    auto shouted = load_one("libsgimage.so", upper(approved));
    ASSERT_FALSE(shouted);
    EXPECT_EQ(shouted.error(), LibraryFault::not_approved);

    // One changed byte anywhere never loads: first, middle and last.
    for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<std::uint8_t> changed = original;
        changed[at] ^= 0x01;
        write_all(file, changed);
        auto loaded = load_one("libsgimage.so", approved);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::not_approved);
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGIMAGE));

    write_all(file, original);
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
    EXPECT_TRUE(loaded_under(name));
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));

    loaded->release();
    EXPECT_TRUE(loaded->libraries().empty());
    EXPECT_EQ(loaded->member("libsgfpamx.so"), nullptr);
    EXPECT_FALSE(loaded_under(name));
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
    const std::vector<std::uint8_t> original = read_all(file);
    const std::string approved = digest_of(original);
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
    write_all(file, changed);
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
        write_all(folder_.path() / name, test::elf_image(shape));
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
    write_all(elsewhere / "libonly-local.so", test::elf_image({.soname = "libonly-local.so"}));
    image("libneeds-sibling.so", {.soname = "libneeds-sibling.so", .needed = {"libunapproved.so"}});
    image("libunapproved.so", {.soname = "libunapproved.so"});
    // A library of the system folders, and a development link to it under a name it does not carry.
    write_all(system / "libsys.so.1", test::elf_image({.soname = "libsys.so.1"}));
    fs::create_symlink("libsys.so.1", system / "libsys.so");
    image("libneeds-dev-link.so", {.soname = "libneeds-dev-link.so", .needed = {"libsys.so"}});
    image("libsys-twin.so", {.soname = "libsys.so.1"});
    // Search paths beyond root's folders: a member's, and that of a system library it needs.
    image("librunpath-up.so", {.soname = "librunpath-up.so", .runpath = "$ORIGIN/../../tmp"});
    image("librunpath-empty.so", {.soname = "librunpath-empty.so", .runpath = "/usr/lib:"});
    write_all(system / "libsys-runpath.so.1",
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
        {"a member's search path leading out of its sealed copy's folder",
         {"librunpath-up.so"},
         LibraryFault::search_path_unsafe},
        {"a member's search path with an empty element (the working folder)",
         {"librunpath-empty.so"},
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
    write_all(regular, {1, 2, 3});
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
    write_all(other, {1, 2, 3});
    auto swapped = copy_checked_file(other.string(), seen);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), LibraryFault::changed);
    write_all(regular, std::vector<std::uint8_t>(17, 0));
    auto grown = copy_checked_file(regular.string(), seen, 16);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error(), LibraryFault::not_trusted);
}

TEST_F(LibraryLoader, TheCopyIsSealedAndHashedAsRead) {
    const fs::path file = folder_.path() / "libbytes.so";
    const std::vector<std::uint8_t> bytes = {'b', 'y', 't', 'e', 's'};
    write_all(file, bytes);
    struct stat seen {};
    ASSERT_EQ(::lstat(file.c_str(), &seen), 0);
    auto copy = copy_checked_file(file.string(), seen);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->sha256_hex, digest_of(bytes));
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
        const std::vector<std::uint8_t> bytes = read_all(folder_.path() / file);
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
    const std::vector<std::uint8_t> image = read_all(folder_.path() / "libsgimage.so");
    std::string name;
    {
        auto first = load_one("libsgimage.so", digest_of(image));
        ASSERT_TRUE(first) << static_cast<int>(first.error());
        name = first->member("libsgimage.so")->load_name();
    }
    ASSERT_FALSE(loaded_under(name));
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

    auto again = load_one("libsgimage.so", digest_of(image));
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
        bytes[name] = read_all(folder_.path() / name);
    bytes["libsgextra.so"] = read_all(folder_.path() / "libsgextra.so");
    const std::string extra_digest = digest_of(bytes["libsgextra.so"]);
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

TEST(LibrarySearchPaths, OnlyFoldersOnlyRootCanChangeAreTrusted) {
    if (test::in_namespace_root())
        GTEST_SKIP() << "root of a user namespace sees no folder of the real root as root's";
    const test::TempFolder mine("bv-search");
    const std::string fd_folder = "/proc/self/fd";
    struct Case {
        std::string text;
        std::string origin;
        bool trusted;
    };
    const Case cases[] = {
        {"/usr/lib", fd_folder, true},
        {"/usr/lib:/lib", fd_folder, true},
        {"/lib/../usr/lib", fd_folder, true},
        {"/usr/lib/no-such-folder-below-roots", fd_folder, true},
        {"$ORIGIN", fd_folder, true},
        {"${ORIGIN}", fd_folder, true},
        {"$ORIGIN/../../../tmp", fd_folder, false},
        {"$ORIGIN", "/usr/lib", true},
        {"$ORIGIN/..", "/usr/lib", true},
        {"$ORIGIN", mine.path().string(), false},
        {"$LIB", fd_folder, false},
        {"", fd_folder, false},
        {"/usr/lib:", fd_folder, false},
        {"usr/lib", fd_folder, false},
        {"/tmp", fd_folder, false},
        {mine.path().string(), fd_folder, false},
        {(mine.path() / "below").string(), fd_folder, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loader::search_paths_trusted({c.text}, c.origin), c.trusted)
            << c.text << " from " << c.origin;
    }
}

// The other shapes of the vendor's files that the build makes beside the stand-ins.
fs::path shape_file(const char* shape, const char* file) {
    return fs::read_symlink("/proc/self/exe").parent_path() / "secugen-shapes" / shape / file;
}

// Opens and closes a reader through the main library's own entry points, as the program does: the
// main library opens the family's library by name. Fails when a planted copy was ever loaded.
void open_a_reader_through(const LoadedLibrarySet& set, test::SecugenStandIn& standin) {
    const LoadedLibrary& main = *set.member("libsgfplib.so");
    using Create = SgfpmDword (*)(SgfpmHandle*);
    using WithIndex = SgfpmDword (*)(SgfpmHandle, SgfpmDword);
    using Plain = SgfpmDword (*)(SgfpmHandle);
    const auto create = reinterpret_cast<Create>(find_own_symbol(main, "SGFPM_Create"));
    const auto open = reinterpret_cast<WithIndex>(find_own_symbol(main, "SGFPM_OpenDevice"));
    const auto close = reinterpret_cast<Plain>(find_own_symbol(main, "SGFPM_CloseDevice"));
    const auto terminate = reinterpret_cast<Plain>(find_own_symbol(main, "SGFPM_Terminate"));
    ASSERT_TRUE(create && open && close && terminate);
    standin.attach(0, test::StandInReader{});
    SgfpmHandle handle = nullptr;
    ASSERT_EQ(create(&handle), 0u);
    EXPECT_EQ(open(handle, 0), 0u) << "the family's library did not open";
    EXPECT_EQ(close(handle), 0u);
    EXPECT_EQ(terminate(handle), 0u);
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    for (const auto& e : standin.calls(SGFAKE_LIBRARY_LOADED))
        EXPECT_NE(e.library, SGFAKE_PLANTED) << "a planted copy was loaded";
}

// The stand-in set in the test's folder with a family library that carries no SONAME and calls
// back into the main library: only the loader's answer to the main library's open by name can
// give it.
class MembersOpensByName : public LibraryLoader {
  protected:
    void SetUp() override {
        test::copy_standins(folder_.path());
        fs::copy_file(shape_file("family-unnamed", "libsgfdu03.so"),
                      folder_.path() / "libsgfdu03.so", fs::copy_options::overwrite_existing);
    }
    void use_main(const char* shape) {
        fs::copy_file(shape_file(shape, "libsgfplib.so"), folder_.path() / "libsgfplib.so",
                      fs::copy_options::overwrite_existing);
    }
    void load_and_open() {
        auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
        open_a_reader_through(*loaded, standin_);
    }
};

TEST_F(MembersOpensByName, AnUnnamedFamilyLibraryCallingBackLoadsAndOpens) {
    load_and_open();
    // The rest of the program keeps the dynamic linker's own answer: no object by that name.
    EXPECT_EQ(::dlopen("libsgfdu03.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(MembersOpensByName, AMemberCarryingASearchPathBeyondRootsFoldersIsRefused) {
    // DT_RUNPATH "$ORIGIN/../../..<planted folder>" ($ORIGIN of a sealed copy is /proc/self/fd),
    // and DT_RPATH ":" (empty entries: the working folder, which holds a planted copy): any route
    // of the member's code to the dynamic linker would search there, so nothing loads.
    const fs::path before = fs::current_path();
    fs::current_path(test::planted_standin_folder());
    for (const char* shape : {"main-runpath", "main-rpath"}) {
        SCOPED_TRACE(shape);
        use_main(shape);
        auto loaded = load_approved_set(dir_, standin_set(test::standin_file_names()));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_TRUE(standin_.calls(SGFAKE_LIBRARY_LOADED).empty());
    }
    fs::current_path(before);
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
    open_a_reader_through(*loaded, standin_);
}

// The dynamic linker reads LD_LIBRARY_PATH once, at start-up: that case runs in a child started
// with the planted folder on it.
constexpr const char* kChildFolder = "BV_TEST_LOADER_CHILD_FOLDER";

TEST_F(MembersOpensByName, ASearchPathOthersCouldChangeRefusesTheSet) {
    // The planted copies in a folder others may write to, reached by name, by an empty element
    // (the working folder, where the child starts) or by a relative one.
    const test::TempFolder planted("bv-planted");
    for (const auto& entry : fs::directory_iterator(test::planted_standin_folder()))
        fs::copy_file(entry.path(), planted.path() / entry.path().filename());
    fs::permissions(planted.path(), fs::perms::others_write, fs::perm_options::add);
    use_main("main-routes");
    struct Case {
        const char* name;
        std::string search_path;
    };
    const Case cases[] = {
        {"a folder others may write to", planted.path().string()},
        {"an empty element", "/usr/lib:"},
        {"a relative element", "secugen-planted"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(planted.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::run_self_with_search_path("LoaderSearchPathChild.*", c.search_path,
                                                  kChildFolder, dir_),
                  0)
            << "the child's failures are printed above";
    }
    fs::current_path(before);
}

TEST_F(MembersOpensByName, APlantedCopyOnARootOwnedSearchPathIsNeverBoundByTheMainLibrary) {
    EXPECT_EQ(
        test::run_self_with_planted_search_path("LoaderSearchPathChild.*", kChildFolder, dir_), 0)
        << "the child's failures are printed above";
}

TEST(LoaderSearchPathChild, TheSetLoadsOnlyWhileTheSearchPathIsRoots) {
    const char* folder = std::getenv(kChildFolder);
    if (folder == nullptr)
        GTEST_SKIP() << "runs only as the child of the tests of the library search path";
    test::SecugenStandIn standin;
    std::vector<std::string> names = test::standin_file_names();
    std::vector<std::string> digests;
    std::vector<ApprovedFile> files;
    for (const auto& name : names)
        digests.push_back(digest_of(read_all(fs::path(folder) / name)));
    for (std::size_t i = 0; i < names.size(); ++i)
        files.push_back({names[i], digests[i], names[i] == "libsgfplib.so"});
    auto loaded = load_approved_set(folder, files);
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_PLANTED));
    // Only the build's own planted folder may be root's (when the build is); every other search
    // path the parent gives is refused.
    const bool may_load =
        std::string(std::getenv("LD_LIBRARY_PATH")) == test::planted_standin_folder().string();
    if (!loaded) {
        EXPECT_EQ(loaded.error(), LibraryFault::search_path_unsafe);
        EXPECT_TRUE(standin.calls(SGFAKE_LIBRARY_LOADED).empty());
        if (may_load)
            GTEST_SKIP() << "the build's planted folder is not root's here: the set is refused";
        return;
    }
    ASSERT_TRUE(may_load) << "loaded while the search path reaches a place others may change";
    // In a folder only root can change, the dependencies and the main library's open by name
    // still bind to the approved copies.
    open_a_reader_through(*loaded, standin);
}

TEST_F(LibraryLoader, InTheSystemFolderLinksToRootOwnedFilesOfTheFolderAreFollowed) {
    // The links and files of the system folder are root's.
    BV_RUN_AS_ROOT_OR_NAMESPACE_ROOT();
    // The vendor's layout: versioned files, a SONAME link and a development link to each; the
    // family's library without a SONAME, so that only the links name it.
    test::copy_standins(folder_.path());
    fs::copy_file(shape_file("family-unnamed", "libsgfdu03.so"), folder_.path() / "libsgfdu03.so",
                  fs::copy_options::overwrite_existing);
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
        open_a_reader_through(*loaded, standin_);
    }

    // A file approved under its versioned name answers the name the main library opens.
    std::vector<ApprovedFile> versioned = files;
    const std::string family = "libsgfdu03.so.4.2.1";
    versioned.back().file_name = family;
    {
        auto loaded = load_approved_set(dir_, versioned, system_rules);
        ASSERT_TRUE(loaded) << static_cast<int>(loaded.error());
        open_a_reader_through(*loaded, standin_);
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
