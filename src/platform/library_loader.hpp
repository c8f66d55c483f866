// Loading a shared library only when its bytes match an approved SHA-256 digest.
//
// Linux cannot lock a file against writers while it is read, and dlopen of a path opens the file
// again, so the bytes that were hashed are the bytes that are loaded only if they are loaded from
// a copy nobody can change. The loader therefore:
// - refuses anything lstat does not call a regular file (links of every kind included) and any
//   file above the size limit, before reading a byte;
// - opens with O_NOFOLLOW|O_NONBLOCK (a FIFO swapped in never blocks the open) and requires fstat
//   to show the very inode lstat saw, still within the limit;
// - copies at most limit + 1 bytes into a memfd, seals it against every change, hashes the sealed
//   bytes and compares the lower-case hex digest with the approved text exactly;
// - makes sure no object is already loaded under the memfd's /proc/self/fd name (the dynamic
//   linker matches loaded objects by name and would hand back the old one), then loads that name
//   with RTLD_NOW|RTLD_LOCAL and keeps the memfd until the library is closed.
// Symbols are looked up in the library itself: a symbol that dlsym finds in a dependency is
// refused.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace bv::platform {

inline constexpr std::size_t kLibrarySizeLimit = 4'194'304;

enum class LibraryFault {
    missing,            // the file cannot be found (lstat fails)
    not_trusted,        // not a regular file, a link, above the size limit, no canonical path
    folder_unverified,  // the folder has no canonical path
    outside_folder,     // the canonical file does not lie directly in the canonical folder
    changed,            // the file cannot be opened, or is no longer the file lstat saw
    unreadable,         // reading, copying or sealing failed
    not_approved,       // the digest differs from the approved text
    load_failed,        // the dynamic linker refused it, or a library of its name is loaded
};

// A loaded library and the sealed copy it was loaded from. Dropping it closes the library, then
// the copy.
class LoadedLibrary {
  public:
    LoadedLibrary() = default;
    LoadedLibrary(LoadedLibrary&& other) noexcept;
    LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() { release(); }

    // The dynamic linker's handle; null once released.
    void* handle() const noexcept { return handle_; }
    // The name the dynamic linker knows the library by ("/proc/self/fd/<n>").
    const std::string& load_name() const noexcept { return load_name_; }
    // dlclose, then close the sealed copy. Idempotent.
    void release() noexcept;

  private:
    friend std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed);
    void* handle_ = nullptr;
    UniqueFd sealed_;
    std::string load_name_;
};

// The sealed copy of a checked file and the SHA-256 of its bytes (64 lower-case hex digits).
struct SealedCopy {
    UniqueFd fd;
    std::string sha256_hex;
};

// The checks and the copy that follow lstat: `seen` is what lstat gave for `path`. Opens without
// following a link and without blocking, requires the same device and inode and at most `limit`
// bytes, copies and seals. Faults: changed, not_trusted (size), unreadable.
std::expected<SealedCopy, LibraryFault> copy_checked_file(const std::string& path,
                                                          const struct stat& seen,
                                                          std::size_t limit = kLibrarySizeLimit);

// Loads a sealed copy after making sure nothing is loaded under its name yet.
std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed);

// The whole path: `folder`/`file_name` is checked, copied, hashed against `approved_sha256_hex`
// and loaded. Faults in the order of the checks: missing; not_trusted; folder_unverified;
// outside_folder; changed; unreadable; not_approved; load_failed.
std::expected<LoadedLibrary, LibraryFault> load_approved_library(
    const std::string& folder, std::string_view file_name, std::string_view approved_sha256_hex,
    std::size_t limit = kLibrarySizeLimit);

// The address of `name` when the library itself defines it; null when it is missing or only a
// dependency of the library defines it.
void* find_own_symbol(const LoadedLibrary& library, const char* name);

// The canonical form of a path (links resolved, absolute); empty when it has none.
std::string canonical_path(const std::string& path);

}  // namespace bv::platform
