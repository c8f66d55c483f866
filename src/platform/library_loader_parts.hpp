// The parts of the approved-set loader (platform/library_loader.hpp) that its files share:
// - what the dynamic linker has loaded (library_loaded_objects.cpp);
// - the dependency walk: which file a member's name stands for, which library of the system's
//   folders answers a name, and the order of loading (library_dependencies.cpp);
// - the gate that answers the members' own calls of dlopen (library_gate.cpp);
// - whether the dynamic linker's own search reaches only approved or root-owned places
//   (library_search_path.cpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/elf_dependencies.hpp"
#include "platform/library_loader.hpp"

namespace bv::platform::loader {

inline constexpr std::string_view kFdPrefix = "/proc/self/fd/";

std::string fd_name(int fd);

// A name the dynamic linker looks up as it stands: no path (it would be opened as one) and no
// placeholder ($ORIGIN, $LIB, $PLATFORM are expanded first).
bool plain_library_name(std::string_view name);

// A private read-only view of a file's first `size` bytes.
class Mapping {
  public:
    Mapping(int fd, std::size_t size);
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    bool valid() const { return size_ == 0 || data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(data_), data_ != nullptr ? size_ : 0};
    }

  private:
    void* data_ = nullptr;
    std::size_t size_;
};

// --- What the dynamic linker has loaded ---

// One object the dynamic linker has loaded: its name and its SONAME.
struct LoadedObject {
    std::string name;
    std::optional<std::string> soname;
};

std::vector<LoadedObject> loaded_objects();

// Whether an object of that SONAME is loaded. (The dynamic linker also answers with an object once
// asked for by that very name. Missing those errs on the safe side: such a library is then looked
// for in the system's folders, where its path answers with the same object, and refused when it
// is not there.)
bool loaded_as(std::string_view name, const std::vector<LoadedObject>& objects);
// Whether the object of that SONAME is a sealed copy: a member of a set, never the answer to a
// name asked for by another set.
bool loaded_from_sealed_copy(std::string_view name, const std::vector<LoadedObject>& objects);
bool loaded_under(std::string_view load_name, const std::vector<LoadedObject>& objects);

// The canonical forms of those folders that have one.
std::vector<std::filesystem::path> canonical_folders_of(const std::vector<std::string>& folders);

// --- The dependency walk ---

// The file a member's name stands for, and what lstat saw of it: the name itself, or, when links
// are followed (the system folder's layout), the regular file a chain of root-owned links leads to
// within the same folder; there the file must be root-owned too. Faults: missing, not_trusted.
std::expected<std::pair<std::string, struct stat>, LibraryFault> member_file(
    const std::string& folder, std::string_view name, bool follow_links);

// A member as the names of the set see it.
struct MemberName {
    std::string file_name;
    std::optional<std::string> soname;
    std::string source;  // the canonical path of the file it was copied from
};

// The member that `name` stands for in the set's folder: by its file name, or through links
// leading to its file where links are followed.
std::optional<std::size_t> member_named(std::string_view name, const std::string& folder,
                                        const std::vector<MemberName>& members, bool follow_links);

// Whether any of the system's folders holds something of that name.
bool held_by_system_folders(std::string_view name, const std::vector<std::string>& folders);

// One library to load: a member of the set or a library of the system's folders.
struct Node {
    std::optional<std::size_t> member;  // the member's place in the set
    std::string system_path;            // a system library's canonical path
    std::vector<std::string> needed;
    std::vector<std::size_t> after;  // the nodes that must be loaded first
};

// A library of the system's folders by its path (a root-owned regular file lying directly in one
// of those folders), as a node of its own; none when it is not one. Fault: search_path_unsafe when
// it carries a search path that reaches anything but root-owned folders.
std::expected<Node, LibraryFault> system_library_node(const std::string& path,
                                                      const std::vector<std::string>& folders);

// Every node with the nodes it must follow, or the fault that refuses a dependency.
std::expected<std::vector<Node>, LibraryFault> plan_dependencies(
    const std::string& folder, std::vector<Node> nodes,
    const std::map<std::string, std::size_t, std::less<>>& by_soname,
    const std::vector<MemberName>& members, const std::vector<LoadedObject>& objects,
    const LoadRules& rules);

// The nodes in an order where each follows what it needs, the earliest ready node first; none for
// a ring.
std::optional<std::vector<std::size_t>> load_order(const std::vector<Node>& nodes);

// --- The gate of the members' opens by name ---

// Opens the set's entry at the gate before anything of it loads, so that an open made while the
// set is still loading (from a member's constructor, or a call into an earlier member) is answered
// by the members already loaded. Gives the entry's id.
std::uint64_t open_gate_entry(const std::string& canonical_folder, const LoadRules& rules,
                              std::vector<MemberName> members);
// A library of the set has loaded: calls from it are the set's, and a member answers by name.
void gate_add_library(std::uint64_t id, void* handle, std::optional<std::size_t> member,
                      const std::string& load_name);
void close_gate_entry(std::uint64_t id) noexcept;

// Points every slot where the linker stored dlopen's address in this library at the gate.
bool route_opens_to_gate(const LoadedLibrary& library, const std::vector<ElfSymbolSlot>& slots);

// --- The dynamic linker's own search ---

// Whether only root could change what `folder` holds: every folder on the way to it (links
// followed) is a root-owned folder that neither its group nor others may write, or it does not
// exist below such a folder.
bool root_owned_folder(const std::string& folder);

// Whether the search paths a library carries (DT_RPATH, DT_RUNPATH texts) reach only root-owned
// folders: every element absolute, no empty element (the working folder), $ORIGIN standing for
// `origin` (a sealed copy's is /proc/self/fd, where no library name is found), no other
// placeholder.
bool search_paths_trusted(const std::vector<std::string>& texts, const std::string& origin);

// Whether what the dynamic linker searches for any library without search paths of its own
// reaches only root-owned folders: the program's DT_RPATH and LD_LIBRARY_PATH as it was read at
// start, and LD_LIBRARY_PATH and LTDL_LIBRARY_PATH as they stand now (libltdl reads them on every
// open). glibc's default folders and its cache are the system's own and not judged.
bool process_search_trusted();

}  // namespace bv::platform::loader
