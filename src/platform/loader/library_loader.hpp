// The loader room (src/platform/loader): the vendor library loader below, and what it judges a
// runtime's libraries with: the readers of their dynamic sections and search paths (elf_*), the
// dynamic linker's cache (linker_cache), the mounts and loop images under a folder (mount_table,
// loop_images), and the loader's own parts (library_*). It includes nothing of src/ but util/ and
// its own files: no other room of the platform, nothing of core/. The readers reach it through
// this header (the vendor runtime) and nothing else of the program does.
//
// Loading a set of shared libraries only when their bytes match approved SHA-256 digests, each
// dependency bound to an approved member of the set or to a library of the system's own folders.
//
// Linux cannot lock a file against writers while it is read, and dlopen of a path opens the file
// again, so the bytes that were hashed are the bytes that are loaded only if they are loaded from
// a copy nobody can change. For each member the loader:
// - refuses anything lstat does not call a regular file (links included, but see the system
//   folder below) and any file above the size limit, before reading a byte, and any file that
//   does not lie directly in the set's canonical folder;
// - opens with O_NOFOLLOW|O_NONBLOCK (a FIFO swapped in never blocks the open) and requires fstat
//   to show the very inode lstat saw, still within the limit;
// - copies at most limit + 1 bytes into a memfd, seals it against every change, hashes the sealed
//   bytes and compares the lower-case hex digest with the approved text exactly;
// - reads the sealed copy's dependencies from its dynamic section (elf_dependencies.hpp);
// - when its DT_RPATH or DT_RUNPATH holds $ORIGIN (for a copy loaded as /proc/self/fd/<n> that is
//   /proc/self/fd, where glibc opens a name made of digits as whatever the process holds under
//   that number), makes a second sealed copy of the verified bytes with those entries given a tag
//   glibc passes over (elf_search_path.hpp), requires the sealed copy to differ from the
//   verified bytes only in those tag words and to read as the same library without a search path,
//   and loads that copy instead, still known by the verified digest; a library of which no such
//   copy can be made is refused (search_path_unsafe) with a line that says no setting changes it.
// Only then does anything load. The dynamic linker binds a library asked for by name (a
// dependency, or a library the set opens by name at run time) to an object already loaded under
// that name or SONAME, and otherwise searches LD_LIBRARY_PATH, the search paths the asking library
// carries (DT_RPATH, DT_RUNPATH, $ORIGIN, an empty entry for the working folder), its cache
// (/usr/local/lib among it) and its folders. So nothing is left to that search:
// - a dependency binds to the member that carries it as its SONAME, loaded first; a dependency
//   that names a member which carries another SONAME or none cannot be bound and is refused
//   (name_unbound), and so is a member whose SONAME names a library of the system's folders, which
//   would answer the program's own later opens of that name (name_taken); no two members share a
//   SONAME, and no object of a member's SONAME may already be loaded from anywhere else;
// - any other dependency must already be loaded, or be a library of the system's own folders
//   (never LD_LIBRARY_PATH, never /usr/local/lib) whose SONAME is the name asked for (a
//   development link to a file of another SONAME would leave the linker searching again), which
//   is then loaded by its full path first, its own dependencies judged the same way;
// - a dependency asked for by a path or a placeholder ("/" or "$" in its name), or found nowhere
//   of those, is refused, and so is a ring of members that need each other;
// - a member's own calls of dlopen (the places its relocations store dlopen's address) are routed,
//   in that member alone, to the loader's gate (library_loader_parts.hpp), through a
//   door of the copy's own (one of 64; a copy that finds none free is refused), so that a call is
//   the member's even when it reaches dlopen by a jump (a tail call); a call through the door of a
//   copy no set holds any more is refused. A name is
//   answered with the member of the calling set known by it (its file name, its SONAME, or in the
//   system folder a link leading to it), whatever its SONAME, once that member has loaded (an open
//   made while the set loads is answered by the members loaded before it; a copy several sets
//   share, as they do the same approved bytes, answers from the latest of them that can); a
//   library of the system's folders by its SONAME, loaded by its full path, its dependencies first;
//   a path into a system folder with that very file (a versioned file name included: nothing is
//   searched for it); and nothing else, never another set's member. A refusal leaves a dlerror
//   text, as the dynamic linker's own failures do. The rest of the program keeps glibc's dlopen;
// - every other route of a member's code to the dynamic linker (a dlopen found with dlsym or
//   dlvsym, a pointer stored before the routing, an open from a constructor, dlmopen, a system
//   library opening a name, libltdl) meets glibc's own search, so that search must reach nothing
//   another user could have put there: a set is refused (search_path_unsafe) while the library
//   search path the dynamic linker read at start (LD_LIBRARY_PATH, or the program's DT_RPATH), or
//   LD_LIBRARY_PATH and LTDL_LIBRARY_PATH as they stand when the set loads (libltdl reads them
//   again on every open; nothing in the program changes them), holds an element that is empty
//   (the working folder), relative, in /proc (another folder from one moment to the next), or a
//   folder that is not root's or that its group or others may write to (every folder on the way
//   to it included, and for the dynamic linker's lists the subfolders it searches below each
//   folder first on this processor: the glibc-hwcaps levels and the combinations of tls, the
//   platform glibc holds and the capabilities it counts); an element of the start list is left
//   out as a default folder only when it is one as written; and when a member carries a DT_RPATH
//   or DT_RUNPATH reaching beyond root's folders (one holding $ORIGIN was set aside, above), or a
//   library of the system's folders it needs, loaded for the set or already loaded before it, or
//   one that library needs, carries one reaching beyond root's folders (its $ORIGIN is its own
//   folder), or (loaded before it) is searched by glibc through the DT_RPATH of a library up the
//   chain of those that loaded it. Only folders are judged: a file
//   another user may change inside a folder that passes is not looked at. glibc's default folders
//   and its cache (written by ldconfig from root's configuration) are the system's own, what every
//   program's C library comes through: they are not judged. Code that starts with the process
//   (LD_PRELOAD, LD_AUDIT) is the user's own start and out of reach here.
// Members are loaded in dependency order (the set's own order where the dependencies leave a
// choice), each under a /proc/self/fd/<n> name that no loaded object holds, with RTLD_NOW |
// RTLD_LOCAL. A member that nothing needs and that cannot load alone (a reader family's library
// calling back into the main library without needing it, as it may when a program links the main
// library) is loaded after the member marked as the one called back has been made global for the
// life of the set. A library the dynamic linker cannot unload (linked -z nodelete, or holding a
// STB_GNU_UNIQUE symbol) stays in memory after its release: a later load of the same approved
// bytes, checked again from the file like any other, answers with that copy instead of loading a
// second one that nothing would bind to; so does a copy another set holds at the time.
// A loaded copy is known by what it is, never by its name alone: the loader keeps the memfd open,
// at the number its name carries, for as long as the dynamic linker keeps the copy (closing it
// once the copy has left memory), so that the name can open nothing else, and it answers with an
// object of that name only while that descriptor is still the copy's file (same device and inode).
// Loading, finding a resident copy and keeping it are done under one lock, and so is releasing:
// sets loaded and released on several threads never interleave there.
// Symbols are looked up in the library itself: a symbol that dlsym finds in a dependency is
// refused.
//
// A set refused with search_path_unsafe writes one line to standard error that names the
// variable or the object whose search path holds the element, the element, the folder at fault
// and why ("<program>: the libraries of <folder> were not loaded: LD_LIBRARY_PATH holds
// "/home/ana/lib": /home/ana is not root's"), in printable ASCII, each name cut to a length a
// terminal shows.
//
// In the system folder (LoadRules::follow_links) a member's name may be a link, or a chain of
// links, to a regular file in the same folder, every link and the file owned by root; the file
// it leads to is what is checked, copied and hashed. A file named as it stands there must be
// root's too. Elsewhere a link is refused.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

namespace bv::platform {

inline constexpr std::size_t kLibrarySizeLimit = 4'194'304;

enum class LibraryFault {
    missing,                // the file cannot be found (lstat fails)
    not_trusted,            // not a regular file, a link, above the size limit, no canonical path
    folder_unverified,      // the folder has no canonical path
    outside_folder,         // the canonical file does not lie directly in the canonical folder
    changed,                // the file cannot be opened, or is no longer the file lstat saw
    unreadable,             // reading, copying or sealing failed
    not_approved,           // the digest differs from the approved text
    dependency_unapproved,  // a dependency lies in the set's folder but is no member of the set
    dependency_refused,     // a dependency that cannot be bound to an approved or system copy
    name_unbound,           // a dependency names a member that does not carry it as its SONAME
    name_taken,             // a member's SONAME names a library of the system's folders
    search_path_unsafe,     // the dynamic linker's own search could reach a place not root's
    load_failed,            // not a library of this machine, the dynamic linker refused it, or its
                            // opens by name could not be routed to the gate (no door free)
};

struct LoadedLibraryParts;

// A loaded library and its hold on the sealed copy it was loaded from (none for a library of the
// system's folders). Dropping it closes the library, then lets go of the copy, whose descriptor the
// loader keeps for as long as the dynamic linker keeps the library.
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
    // The name the dynamic linker knows the library by ("/proc/self/fd/<n>", or a system path).
    const std::string& load_name() const noexcept { return load_name_; }
    // dlclose, then let go of the sealed copy. Idempotent.
    void release() noexcept;

  private:
    friend struct LoadedLibraryParts;
    void* handle_ = nullptr;
    std::uint64_t copy_ = 0;  // the loader's entry of its sealed copy; 0: none
    std::string load_name_;
};

// The libraries of one load, in load order (each after its dependencies). Dropping it releases
// them in reverse order.
class LoadedLibrarySet {
  public:
    LoadedLibrarySet() = default;
    LoadedLibrarySet(LoadedLibrarySet&& other) noexcept;
    LoadedLibrarySet& operator=(LoadedLibrarySet&& other) noexcept;
    LoadedLibrarySet(const LoadedLibrarySet&) = delete;
    LoadedLibrarySet& operator=(const LoadedLibrarySet&) = delete;
    ~LoadedLibrarySet() { release(); }

    // The member of that file name; null when there is none.
    const LoadedLibrary* member(std::string_view file_name) const;
    // Every library loaded, the system's included, in load order.
    const std::vector<LoadedLibrary>& libraries() const noexcept { return libraries_; }
    // The last loaded first. Idempotent.
    void release() noexcept;

  private:
    friend struct LoadedLibraryParts;
    std::uint64_t gate_id_ = 0;  // its entry at the gate of its members' opens by name; 0: none
    std::vector<LoadedLibrary> libraries_;
    std::vector<std::pair<std::string, std::size_t>> members_;  // file name, place in libraries_
};

// One member of an approved set.
struct ApprovedFile {
    std::string_view file_name;
    std::string_view sha256_hex;
    // The library that the members it opens by name may call back into without needing it: made
    // global when such a member cannot load otherwise.
    bool called_back = false;
};

// The system's own library folders, in the dynamic linker's order: /lib/<multiarch>,
// /usr/lib/<multiarch>, /lib, /usr/lib.
std::vector<std::string> system_library_folders();

struct LoadRules {
    // Where a dependency that is no member of the set may come from.
    std::vector<std::string> system_folders = system_library_folders();
    std::size_t limit = kLibrarySizeLimit;
    // Whether a member's name may be a link to a root-owned file of the same folder: the system
    // folder's layout.
    bool follow_links = false;
};

// Checks, copies and hashes every member of `files` lying in `folder`, reads their dependencies,
// then loads them (and the system libraries they need) in dependency order. The first fault in
// this order: the members' own checks, in the set's order (missing; not_trusted;
// folder_unverified; outside_folder; changed; unreadable; not_approved; load_failed when a copy
// is no library of this machine); then the search (search_path_unsafe); then names and
// dependencies (dependency_refused, name_taken, name_unbound, dependency_unapproved,
// search_path_unsafe for a system library's search path); then loading (load_failed). Nothing
// stays loaded after a fault.
std::expected<LoadedLibrarySet, LibraryFault> load_approved_set(const std::string& folder,
                                                                std::span<const ApprovedFile> files,
                                                                const LoadRules& rules = {});

// The sealed copy of a checked file, its size and the SHA-256 of its bytes (64 lower-case hex
// digits).
struct SealedCopy {
    UniqueFd fd;
    std::size_t size = 0;
    std::string sha256_hex;
};

// The checks and the copy that follow lstat: `seen` is what lstat gave for `path`. Opens without
// following a link and without blocking, requires the same device and inode and at most `limit`
// bytes, copies and seals. Faults: changed, not_trusted (size), unreadable.
std::expected<SealedCopy, LibraryFault> copy_checked_file(const std::string& path,
                                                          const struct stat& seen,
                                                          std::size_t limit = kLibrarySizeLimit);

// Loads a sealed copy under a /proc/self/fd/<n> name that no loaded object holds (the descriptor
// is moved to another number when its own is taken), after making sure nothing answers to that
// name yet.
std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed);

// The address of `name` when the library itself defines it; null when it is missing or only a
// dependency of the library defines it.
void* find_own_symbol(const LoadedLibrary& library, const char* name);

// The canonical form of a path (links resolved, absolute); empty when it has none.
std::string canonical_path(const std::string& path);

}  // namespace bv::platform
