// The parts of the approved-set loader (library_loader.hpp) that its files share:
// - what the dynamic linker has loaded (library_loaded_objects.cpp);
// - the dependency walk: which file a member's name stands for, which library of the system's
//   folders answers a name, and the order of loading (library_dependencies.cpp);
// - the gate that answers the members' own calls of dlopen (library_gate.cpp);
// - whether the dynamic linker's own search reaches only approved or root-owned places
//   (library_search_path.cpp);
// - the members as read before anything loads: checked, copied, read and their search judged
//   (library_members.cpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/loader/elf_dependencies.hpp"
#include "platform/loader/library_loader.hpp"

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

// --- Sealed copies ---

// A sealed copy as the dynamic linker knows it: loaded under the /proc/self/fd name of descriptor
// `fd`, from the file of that device and inode. The name alone never says which object answers to
// it: once the descriptor is closed, its number, and so the name, may be taken by another file.
struct SealedName {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The sealed name of the file that descriptor `fd` holds; none when fstat fails.
std::optional<SealedName> sealed_name_of(int fd);

// The handle of the object loaded under that name (dlopen with `flags` | RTLD_NOLOAD) while the
// descriptor still holds that very file, before the open and after it; null otherwise. While it
// does, whatever the dynamic linker answers to the name was loaded from that file.
void* open_loaded_copy(const SealedName& copy, int flags);

// --- Refusals of a search ---

// Why a folder that a search reaches could hold what another user put there.
enum class FolderFault {
    empty,                 // an empty element: the working folder
    relative,              // found from the working folder
    placeholder,           // a placeholder other than $ORIGIN
    leaves_sealed_folder,  // $ORIGIN of a sealed copy (/proc/self/fd) with a path out after it
    not_roots,             // the folder, or one on the way to it, belongs to another user
    group_writable,        // ... its group may write to it
    others_writable,       // ... others may write to it
    not_folder,            // ... is not a folder
    dangling_link,         // ... is a link that leads nowhere (someone may make where it leads)
    unexaminable,          // ... cannot be examined, or the search itself cannot be read
    in_proc,               // ... lies in /proc, whose folders lead elsewhere from moment to moment
    sealed_origin,         // $ORIGIN of a sealed copy: /proc/self/fd, the process's descriptors
    origin_kept,           // $ORIGIN in a library of which no copy without search paths can be made
    too_many_links,        // ... is reached through more than 40 links (a loop among them)
    server_not_roots,      // ... lies on a FUSE file system whose server is another user's
    image_deleted,         // ... lies on a loop device whose image file was deleted (`through`)
    // What refuses a library itself, not a folder (the library in `source`, the name or entry in
    // `element`): the runtime's files, not a setting, decide each.
    unreadable_library,     // it cannot be read as a library of this machine
    dynamic_remapped,       // another segment's pages map other bytes over its dynamic section
    repeated_entry,         // a tag the dynamic linker reads once is there twice
    name_not_plain,         // it asks for a name with a path or a placeholder
    too_many_libraries,     // what it needs grows past what any runtime needs
    name_unbound,           // it asks for an approved library by a name that one does not carry
    another_sets_member,    // ... for a name another runtime's library carries
    dependency_unapproved,  // ... for a name the runtime's folder holds unapproved
    dependency_missing,     // ... for a name found nowhere it may be loaded from
    soname_not_plain,       // its SONAME is not a bare name
    soname_repeated,        // another library of the runtime carries its SONAME too
    soname_of_system,       // its SONAME is the name of a library of the system's folders
    soname_loaded,          // its SONAME names another library already loaded
    ring,                   // the runtime's libraries need each other in a ring
};

struct FolderRefusal {
    std::string folder;  // the folder at fault: the one asked about, or one on the way to it
    FolderFault fault;
    // When the folder (or file) at fault is what a mount on the way is made of: what it is to
    // that mount ("a layer of the overlay /mnt/o lies on"); for image_deleted, the image file.
    std::string through = {};
};

// A refused element of a search path: where it stands (a variable, or the search path of an
// object), the element as it stands there, the folder at fault and why; `searched`, when the fault
// lies on the way to a folder glibc searches below the element, names that folder, and
// `searched_maybe` says that glibc may search it on this processor but need not (see
// SearchedHardware).
struct SearchRefusal {
    std::string source;
    std::string element;
    std::string folder;
    FolderFault fault = FolderFault::unexaminable;
    std::string searched = {};
    bool searched_maybe = false;
    std::string through = {};  // as in FolderRefusal
};

// --- What the dynamic linker has loaded ---

// One object the dynamic linker has loaded: its name, its SONAME, and what its dynamic section
// asks for (DT_NEEDED) and searches (the texts of DT_RPATH and DT_RUNPATH).
struct LoadedObject {
    std::string name;
    std::optional<std::string> soname;
    std::vector<std::string> needed = {};
    std::vector<std::string> search_paths = {};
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

// More libraries than any runtime needs: a walk that grows past it is refused.
inline constexpr std::size_t kMostLibrariesInALoad = 256;

// One library to load: a member of the set or a library of the system's folders.
struct Node {
    std::optional<std::size_t> member;  // the member's place in the set
    std::string system_path;            // a system library's canonical path
    std::vector<std::string> needed;
    std::vector<std::size_t> after;  // the nodes that must be loaded first
    // The filtees of DT_AUXILIARY: loaded first when found, passed over when found nowhere.
    std::vector<std::string> auxiliary = {};
};

// A library of the system's folders by its path (a root-owned regular file lying directly in one
// of those folders), as a node of its own; none when it is not one. Fault: search_path_unsafe when
// it carries a search path that reaches anything but root-owned folders (why, in `refusal`).
std::expected<Node, LibraryFault> system_library_node(const std::string& path,
                                                      const std::vector<std::string>& folders,
                                                      SearchRefusal* refusal = nullptr);

// Whether the loaded object of that SONAME, and the loaded objects it needs in turn, reach only
// root-owned folders when they open a name, as a library of the system's folders that is loaded
// for a set must: their own search paths, and the whole list glibc keeps for each
// (loaded_search_refusal), the DT_RPATH of the libraries that loaded it included.
std::optional<SearchRefusal> loaded_library_refusal(std::string_view name,
                                                    const std::vector<LoadedObject>& objects);

// Every node with the nodes it must follow, or the fault that refuses a dependency (why in
// `refusal`). An auxiliary filtee found nowhere is passed over, as glibc passes it over.
std::expected<std::vector<Node>, LibraryFault> plan_dependencies(
    const std::string& folder, std::vector<Node> nodes,
    const std::map<std::string, std::size_t, std::less<>>& by_soname,
    const std::vector<MemberName>& members, const std::vector<LoadedObject>& objects,
    const LoadRules& rules, SearchRefusal* refusal = nullptr);

// The nodes in an order where each follows what it needs, the earliest ready node first; none for
// a ring.
std::optional<std::vector<std::size_t>> load_order(const std::vector<Node>& nodes);

// --- The gate of the members' opens by name ---

// Opens the set's entry at the gate before anything of it loads, so that an open made while the
// set is still loading (from a member's constructor, or a call into an earlier member) is answered
// by the members already loaded. Gives the entry's id.
std::uint64_t open_gate_entry(const std::string& canonical_folder, const LoadRules& rules,
                              std::vector<MemberName> members);
// A library of the set has loaded: calls from it are the set's, and a member (its place in the
// set, and the sealed copy it was loaded from) answers by name.
void gate_add_library(std::uint64_t id, void* handle,
                      std::optional<std::pair<std::size_t, SealedName>> member = std::nullopt);
void close_gate_entry(std::uint64_t id) noexcept;

// Points every slot where the linker stored dlopen's address in this library, a member loaded
// from the loader's copy `copy`, at a door of that copy's own. False when that cannot be done,
// and when every door serves another copy: the library is then not to be used.
bool route_opens_to_gate(const LoadedLibrary& library, std::uint64_t copy,
                         const std::vector<ElfSymbolSlot>& slots);
// The copy has left memory: its door is free for another.
void close_gate_door(std::uint64_t copy) noexcept;

// --- The dynamic linker's own search ---

// What is wrong with `folder` when another user could change what it holds: it is empty or
// relative, it lies in /proc (as written, where a link on the way leads at any step, or on the
// process file system mounted elsewhere), or a folder on the way to it (links followed one step
// at a time, a link's text walked in its place, at most 40 of them) is not a root-owned folder
// that neither its group nor others may write (on a FUSE file system, one whose server is root's:
// there the owner is the server's word; on an overlay, each of its layers must pass, and on a loop
// device its image file must be a regular file of root's, not writable by its group or others, in
// a folder that passes); none when only root could change it. A name missing
// below such a folder, or a file of root's there, could become a folder only by root's hand: what
// follows it is judged as the kernel would walk it then (".." after it comes back, and what
// follows is judged), but a link must lead to what is there.
std::optional<FolderRefusal> folder_refusal(const std::string& folder);

// What decides the folders glibc searches below each folder of its lists on this processor
// (library_search_hardware.cpp): the glibc-hwcaps levels, and for the legacy folders the
// capability names glibc counts, the platform it holds, and tls.
struct SearchedHardware {
    // The glibc-hwcaps levels, best first, and whether glibc counts each on this processor (one it
    // does not count is judged all the same: it may be wrong about this processor).
    std::vector<std::pair<std::string, bool>> levels;
    // The names of the capability bits glibc counts, lowest bit first.
    std::vector<std::string> capabilities;
    // The platform glibc holds (empty: none); `other_platform`, when not empty, one it may hold
    // instead (the kernel's, on a processor where glibc replaces it), judged all the same.
    std::string platform;
    std::string other_platform;
    // Whether glibc surely searches the levels it counts: not when the program was started through
    // the dynamic linker, whose options may narrow them (--glibc-hwcaps-mask).
    bool levels_surely = true;
    // Whether glibc surely counts those capabilities: not under a capability mask
    // (glibc.cpu.hwcap_mask, LD_HWCAP_MASK), which may leave some out; the platform and tls stay.
    bool capabilities_surely = true;
    // The names given to the dynamic linker with --glibc-hwcaps-prepend, as given: glibc searches
    // glibc-hwcaps/<name> first, a name holding '/' or ".." included, wherever that leads. None
    // when the program was started through the dynamic linker but its options cannot be read.
    std::optional<std::vector<std::string>> prepended = std::vector<std::string>{};
};

// A folder glibc searches below a folder of its lists, relative to it, and whether it surely does
// on this processor (false: it may).
struct Subfolder {
    std::string path;
    bool surely = true;
};

// What glibc holds in this process.
SearchedHardware this_processor();

// The names given with --glibc-hwcaps-prepend among the dynamic linker's options at the front of
// `arguments` (its command line: the dynamic linker, its options, the program), the list split at
// ':' as glibc splits it (empty names left out); of several such options, glibc keeps the last.
std::vector<std::string> hwcaps_prepended(const std::vector<std::string>& arguments);

// The folders glibc searches below each folder of a list, in its order: the names given to the
// dynamic linker below glibc-hwcaps, the levels, then every
// combination of tls, the platform and the capabilities, the most names first (tls/x86_64/x86_64,
// tls/x86_64, tls, x86_64/x86_64, x86_64 on a processor whose platform is x86_64); those of the
// other platform, and the levels glibc does not count, after them.
std::vector<Subfolder> searched_subfolders(const SearchedHardware& hardware);

// Those of the processor judged: this one, unless judge_as says otherwise.
std::vector<Subfolder> searched_subfolders();

// Those below `folder`: searched_subfolders(), then every other folder present in its
// glibc-hwcaps folder, which glibc may search too, in the order of their names; none when that
// folder is there (as a folder) but cannot be read, or the names given to the dynamic linker
// cannot be.
std::optional<std::vector<Subfolder>> searched_subfolders_below(const std::string& folder);

// The folders below every folder of glibc's lists, its default folders included, that the names
// given to the dynamic linker with --glibc-hwcaps-prepend stand for ("glibc-hwcaps/<name>"); none
// when they cannot be read.
std::optional<std::vector<std::string>> given_subfolders();

// Judges from now on as on a processor of that kind (a test's view of another processor); none:
// this one again.
void judge_as(std::optional<SearchedHardware> hardware);

// Hands every folder judged from now on (a folder of a list, or one glibc searches below it) to
// `record`, as it is judged; none: no longer. For a test that compares the rule with the dynamic
// linker's own search.
void record_judged_folders(std::function<void(const std::string& folder)> record);

// One line that says what was refused and why, for a person to act on, e.g.
// `LD_LIBRARY_PATH holds "/home/ana/lib": /home/ana is not root's`, or `LD_LIBRARY_PATH holds
// "/opt/v", below which the dynamic linker searches /opt/v/tls: /opt/v/tls is writable by others`.
// Every byte of the texts that is not printable ASCII, and quotes and backslashes, is written as
// \xNN; a text longer than kMostShownOfAText such characters is cut there, and the line says so
// ("... (cut from <n> bytes)").
inline constexpr std::size_t kMostShownOfAText = 200;
std::string describe_refusal(const SearchRefusal& refusal);

// Writes "<program>: the libraries of <folder> were not loaded: <description>" as one line to
// standard error, in one write.
void report_refusal(const std::string& set_folder, const SearchRefusal& refusal);

// What is wrong with the search paths a library carries (DT_RPATH, DT_RUNPATH texts; `source`
// names them in a refusal): every element absolute, no empty element (the working folder),
// $ORIGIN standing for `origin` (a sealed copy's is /proc/self/fd, which holds no folder: a path
// after it leads out, and $ORIGIN alone, or followed only by "/" and ".", is for
// sealed_origin_refusal to judge),
// no other placeholder, each folder and those glibc searches below it (searched_subfolders) only
// root's to change. None when they reach only such folders.
std::optional<SearchRefusal> search_paths_refusal(const std::vector<std::string>& texts,
                                                  const std::string& origin,
                                                  std::string_view source);
inline bool search_paths_trusted(const std::vector<std::string>& texts, const std::string& origin) {
    return !search_paths_refusal(texts, origin, {});
}

// What is wrong with the search paths a sealed copy carries beyond search_paths_refusal: an element
// that is $ORIGIN ("$ORIGIN/" and "$ORIGIN/." too), which for a sealed copy stands for
// /proc/self/fd. glibc looks up a name there as any other folder, so a name made of digits opens
// whatever the process holds under that number (a descriptor of any file, whoever put it there),
// by every route to the dynamic linker that glibc answers itself (a dlopen found with dlsym, a
// constructor's open, dlmopen). None when no element is. (The loader sets a member's search
// paths aside when they hold $ORIGIN: what is judged is what its copy carries.)
std::optional<SearchRefusal> sealed_origin_refusal(const std::vector<std::string>& texts,
                                                   std::string_view source);

// What is wrong with what the dynamic linker searches for any library without search paths of its
// own: LD_LIBRARY_PATH and LTDL_LIBRARY_PATH as they stand now (libltdl reads them on every open
// and opens what it finds there by its path), then the program's DT_RPATH and LD_LIBRARY_PATH as
// the dynamic linker read them at start, each folder with those glibc searches below it. glibc's
// default folders and its cache are the system's own and not judged: an element skipped as one is
// a default folder as written, never one that only leads there. None when it reaches only folders
// only root can change.
std::optional<SearchRefusal> process_search_refusal();

// What is wrong with the list of folders glibc keeps for the opens by name of the loaded object
// `name` (dlinfo RTLD_DI_SERINFO): the DT_RPATH of the object and of each library up the chain of
// those that loaded it (when it carries no DT_RUNPATH), the program's DT_RPATH, LD_LIBRARY_PATH as
// read at start, and its DT_RUNPATH, each folder with those glibc searches below it; its default
// folders as written are skipped. A list that cannot be read is refused.
std::optional<SearchRefusal> loaded_search_refusal(const std::string& name);

// Whether glibc may find `name` beyond the system's folders when it searches for the libraries the
// program loads: in its cache (which names a file wherever ldconfig found it), or in a folder of
// its list for them (the program's DT_RPATH, LD_LIBRARY_PATH as read at start, each with the
// folders below it glibc searches) or on LD_LIBRARY_PATH as it stands. Yes when that cannot be
// told.
bool found_beyond_system_folders(std::string_view name);

// --- The members as read, before anything loads ---

// A memfd holding those bytes, sealed against every change; invalid when that fails.
UniqueFd sealed_file_of(std::span<const std::uint8_t> bytes);

// A refusal of what the runtime's files ask for (the library, the name or entry in it, why),
// reported with its line under the set's folder.
std::unexpected<LibraryFault> refuse_with(const std::string& folder, LibraryFault fault,
                                          std::string_view library, std::string_view element,
                                          FolderFault why);

// The members as read, each vector in the order of the approved files.
struct ReadSet {
    std::vector<SealedCopy> copies;
    std::vector<Node> nodes;
    std::vector<MemberName> members;
    std::vector<std::vector<ElfSymbolSlot>> dlopen_slots;
    std::vector<std::vector<std::string>> search_paths;
    std::vector<std::optional<std::string>> origins_kept;
    std::map<std::string, std::size_t, std::less<>> by_soname;
};

// Every member checked, copied and read: each file named once, each SONAME a plain name that no
// other member holds.
std::expected<ReadSet, LibraryFault> read_members(const std::string& folder,
                                                  std::span<const ApprovedFile> files,
                                                  const LoadRules& rules);

// Whatever route the members' code takes to the dynamic linker, its search must reach nothing
// but root-owned places: the process's own search, and the members' search paths as their
// copies carry them (none where $ORIGIN was set aside; their $ORIGIN is /proc/self/fd, where
// the sealed copies live among every other descriptor). None when it does.
std::optional<SearchRefusal> search_refusal(std::span<const ApprovedFile> files,
                                            const ReadSet& read);

}  // namespace bv::platform::loader
