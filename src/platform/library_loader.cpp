#include "platform/library_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

std::string fd_name(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Reads up to `cap` bytes from `fd`; none on a read error.
std::expected<std::vector<std::uint8_t>, LibraryFault> read_capped(int fd, std::size_t cap) {
    std::vector<std::uint8_t> bytes;
    bytes.resize(cap);
    std::size_t total = 0;
    while (total < cap) {
        ssize_t n = ::read(fd, bytes.data() + total, cap - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(LibraryFault::unreadable);
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    bytes.resize(total);
    return bytes;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The digest of the memfd's sealed bytes, read back through a private read-only mapping.
std::expected<std::string, LibraryFault> sealed_digest(int fd, std::size_t size) {
    if (size == 0)
        return hex_lower(sha256({}));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return std::unexpected(LibraryFault::unreadable);
    std::string hex = hex_lower(sha256({static_cast<const std::uint8_t*>(map), size}));
    ::munmap(map, size);
    return hex;
}

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

}  // namespace

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      sealed_(std::move(other.sealed_)),
      load_name_(std::move(other.load_name_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        sealed_ = std::move(other.sealed_);
        load_name_ = std::move(other.load_name_);
    }
    return *this;
}

void LoadedLibrary::release() noexcept {
    if (handle_ != nullptr)
        ::dlclose(std::exchange(handle_, nullptr));
    sealed_.close();
}

std::string canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::expected<SealedCopy, LibraryFault> copy_checked_file(const std::string& path,
                                                          const struct stat& seen,
                                                          std::size_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(LibraryFault::changed);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return std::unexpected(LibraryFault::unreadable);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return std::unexpected(LibraryFault::changed);
    if (opened.st_size < 0 || static_cast<std::uintmax_t>(opened.st_size) > limit)
        return std::unexpected(LibraryFault::not_trusted);

    // One byte beyond the limit is read so that a file that grew after fstat is seen to be too
    // large rather than cut to size.
    auto bytes = read_capped(file.get(), limit + 1);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() > limit)
        return std::unexpected(LibraryFault::not_trusted);
    file.close();

    UniqueFd sealed(::memfd_create("approved-library", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!sealed.valid() || !write_all(sealed.get(), *bytes) ||
        ::fcntl(sealed.get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::unexpected(LibraryFault::unreadable);
    }
    const std::size_t size = bytes->size();
    bytes->clear();
    bytes->shrink_to_fit();
    auto digest = sealed_digest(sealed.get(), size);
    if (!digest)
        return std::unexpected(digest.error());
    return SealedCopy{std::move(sealed), std::move(*digest)};
}

std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed) {
    std::string name = fd_name(sealed.get());
    // glibc answers a dlopen with an object already loaded under the same name; that object
    // would not be the bytes just verified.
    if (void* stale = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        ::dlclose(stale);
        return std::unexpected(LibraryFault::load_failed);
    }
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::unexpected(LibraryFault::load_failed);
    LoadedLibrary library;
    library.handle_ = handle;
    library.sealed_ = std::move(sealed);
    library.load_name_ = std::move(name);
    return library;
}

std::expected<LoadedLibrary, LibraryFault> load_approved_library(
    const std::string& folder, std::string_view file_name, std::string_view approved_sha256_hex,
    std::size_t limit) {
    const std::string path = (fs::path(folder) / fs::path(file_name)).string();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0)
        return std::unexpected(LibraryFault::missing);
    if (!S_ISREG(seen.st_mode) || seen.st_size < 0 ||
        static_cast<std::uintmax_t>(seen.st_size) > limit) {
        return std::unexpected(LibraryFault::not_trusted);
    }
    const std::string canonical_file = canonical_path(path);
    if (canonical_file.empty())
        return std::unexpected(LibraryFault::not_trusted);
    const std::string canonical_folder = canonical_path(folder);
    if (canonical_folder.empty())
        return std::unexpected(LibraryFault::folder_unverified);
    const fs::path file_path(canonical_file);
    if (!file_path.has_parent_path() || file_path.parent_path() != fs::path(canonical_folder))
        return std::unexpected(LibraryFault::outside_folder);

    auto copy = copy_checked_file(canonical_file, seen, limit);
    if (!copy)
        return std::unexpected(copy.error());
    if (!is_lower_hex_digest(approved_sha256_hex) || copy->sha256_hex != approved_sha256_hex)
        return std::unexpected(LibraryFault::not_approved);
    return load_sealed_copy(std::move(copy->fd));
}

void* find_own_symbol(const LoadedLibrary& library, const char* name) {
    if (library.handle() == nullptr)
        return nullptr;
    void* address = ::dlsym(library.handle(), name);
    if (address == nullptr)
        return nullptr;
    link_map* own = nullptr;
    if (::dlinfo(library.handle(), RTLD_DI_LINKMAP, &own) != 0 || own == nullptr)
        return nullptr;
    Dl_info info{};
    link_map* holder = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return holder == own ? address : nullptr;
}

}  // namespace bv::platform
