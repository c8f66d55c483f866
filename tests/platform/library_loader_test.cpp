#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/library_loader.hpp"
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
};

TEST_F(LibraryLoader, SizeLimitIsCheckedBeforeAnyByteIsHashed) {
    struct Case {
        std::size_t size;
        LibraryFault fault;
    };
    // Not a library at all: one that passes the size check and its digest reaches the dynamic
    // linker, which refuses it; one byte more is refused before hashing although its digest is
    // the approved one.
    const Case cases[] = {{kLibrarySizeLimit, LibraryFault::load_failed},
                          {kLibrarySizeLimit + 1, LibraryFault::not_trusted}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<std::uint8_t> bytes(c.size, 0x5a);
        write_all(folder_.path() / "libsized.so", bytes);
        auto loaded = load_approved_library(dir_, "libsized.so", digest_of(bytes));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.fault);
    }
}

TEST_F(LibraryLoader, OnlyTheExactApprovedBytesLoad) {
    test::copy_standins(folder_.path());
    const fs::path file = folder_.path() / "libsgwsqlib.so";
    const std::vector<std::uint8_t> original = read_all(file);
    const std::string approved = digest_of(original);

    // The digest written in upper case never matches.
    auto shouted = load_approved_library(dir_, "libsgwsqlib.so", upper(approved));
    ASSERT_FALSE(shouted);
    EXPECT_EQ(shouted.error(), LibraryFault::not_approved);

    // One changed byte anywhere never loads: first, middle and last.
    for (std::size_t at : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
        SCOPED_TRACE(at);
        std::vector<std::uint8_t> changed = original;
        changed[at] ^= 0x01;
        write_all(file, changed);
        auto loaded = load_approved_library(dir_, "libsgwsqlib.so", approved);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), LibraryFault::not_approved);
    }
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGWSQLIB));

    write_all(file, original);
    auto loaded = load_approved_library(dir_, "libsgwsqlib.so", approved);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGWSQLIB));
}

TEST_F(LibraryLoader, AReleasedLibraryHasLeftMemory) {
    test::copy_standins(folder_.path());
    const std::string approved = digest_of(read_all(folder_.path() / "libsgfpamx.so"));
    auto loaded = load_approved_library(dir_, "libsgfpamx.so", approved);
    ASSERT_TRUE(loaded);
    const std::string name = loaded->load_name();
    EXPECT_TRUE(loaded_under(name));
    EXPECT_TRUE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));

    loaded->release();
    EXPECT_EQ(loaded->handle(), nullptr);
    EXPECT_FALSE(loaded_under(name));
    EXPECT_FALSE(test::SecugenStandIn::loaded(SGFAKE_SGFPAMX));
    const auto unloads = standin_.calls(SGFAKE_LIBRARY_UNLOADED);
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0].library, SGFAKE_SGFPAMX);
}

TEST_F(LibraryLoader, RefusesWhatIsNotARegularFileInPlace) {
    test::copy_standins(folder_.path());
    const std::string approved = digest_of(read_all(folder_.path() / "libsgwsqlib.so"));
    fs::create_symlink(folder_.path() / "libsgwsqlib.so", folder_.path() / "liblink.so");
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
        auto loaded = load_approved_library(dir_, c.name, approved);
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

TEST_F(LibraryLoader, NeverAnswersWithAnObjectAlreadyLoadedUnderTheSameName) {
    // An object loaded under /proc/self/fd/<n> whose descriptor was closed without unloading it:
    // the dynamic linker would answer a later dlopen of that name with this old object.
    test::copy_standins(folder_.path());
    const std::vector<std::uint8_t> bytes = read_all(folder_.path() / "libsgwsqlib.so");
    UniqueFd first(::memfd_create("first", MFD_CLOEXEC));
    ASSERT_TRUE(first.valid());
    ASSERT_EQ(::write(first.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const int number = first.get();
    const std::string name = "/proc/self/fd/" + std::to_string(number);
    void* stale = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(stale, nullptr) << ::dlerror();
    first.close();

    UniqueFd second(::memfd_create("second", MFD_CLOEXEC));
    if (second.get() != number) {
        ::dlclose(stale);
        GTEST_SKIP() << "the descriptor number was not reused";
    }
    auto loaded = load_sealed_copy(std::move(second));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), LibraryFault::load_failed);
    ::dlclose(stale);
}

TEST_F(LibraryLoader, OwnSymbolsOnlyNeverADependencys) {
    // The C library's math part depends on the C library itself: dlsym through its handle finds
    // malloc there.
    const fs::path system_libm = "/lib/x86_64-linux-gnu/libm.so.6";
    if (!fs::exists(system_libm))
        GTEST_SKIP() << "no libm.so.6 at the Debian path";
    fs::copy_file(system_libm, folder_.path() / "libm.so.6");
    auto loaded =
        load_approved_library(dir_, "libm.so.6", digest_of(read_all(folder_.path() / "libm.so.6")));
    ASSERT_TRUE(loaded);
    ASSERT_NE(::dlsym(loaded->handle(), "malloc"), nullptr);
    EXPECT_EQ(find_own_symbol(*loaded, "malloc"), nullptr);
    EXPECT_NE(find_own_symbol(*loaded, "cos"), nullptr);
    EXPECT_EQ(find_own_symbol(*loaded, "no_such_symbol"), nullptr);
}

}  // namespace
}  // namespace bv::platform
