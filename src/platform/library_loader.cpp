#include "platform/library_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/elf_dependencies.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

#ifndef BV_LIBRARY_ARCHITECTURE
#define BV_LIBRARY_ARCHITECTURE ""
#endif

namespace bv::platform {

struct LoadedLibraryParts {
    static LoadedLibrary make(void* handle, UniqueFd sealed, std::string load_name) {
        LoadedLibrary library;
        library.handle_ = handle;
        library.sealed_ = std::move(sealed);
        library.load_name_ = std::move(load_name);
        return library;
    }
    static void set_gate(LoadedLibrarySet& set, std::uint64_t id) { set.gate_id_ = id; }
    static void add(LoadedLibrarySet& set, LoadedLibrary library, std::string_view member) {
        if (!member.empty())
            set.members_.emplace_back(std::string(member), set.libraries_.size());
        set.libraries_.push_back(std::move(library));
    }
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFdPrefix = "/proc/self/fd/";
// A system library is read for its dependencies only; it is never copied.
constexpr std::size_t kSystemLibraryReadLimit = 512u << 20;
// More libraries than any runtime needs: a walk that grows past it is refused.
constexpr std::size_t kMostLibrariesInALoad = 256;

std::string fd_name(int fd) {
    return std::string(kFdPrefix) + std::to_string(fd);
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

// A private read-only view of a file's first `size` bytes.
class Mapping {
  public:
    Mapping(int fd, std::size_t size) : size_(size) {
        if (size > 0) {
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            data_ = map == MAP_FAILED ? nullptr : map;
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    bool valid() const { return size_ == 0 || data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(data_), data_ != nullptr ? size_ : 0};
    }

  private:
    void* data_ = nullptr;
    std::size_t size_;
};

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A name the dynamic linker looks up as it stands: no path (it would be opened as one) and no
// placeholder ($ORIGIN, $LIB, $PLATFORM are expanded first).
bool plain_library_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/$") == std::string_view::npos;
}

// One object the dynamic linker has loaded: its name and its SONAME.
struct LoadedObject {
    std::string name;
    std::optional<std::string> soname;
};

// The SONAME in a loaded object's dynamic section.
std::optional<std::string> soname_in_memory(const dl_phdr_info& info) {
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = &info.dlpi_phdr[i];
    }
    if (dynamic == nullptr)
        return std::nullopt;
    const auto inside = [&](ElfW(Addr) address) {
        for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info.dlpi_phdr[i];
            const ElfW(Addr) start = info.dlpi_addr + segment.p_vaddr;
            if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz)
                return true;
        }
        return false;
    };
    std::optional<ElfW(Addr)> strtab;
    std::optional<ElfW(Xword)> soname;
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + dynamic->p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB)
            strtab = entry->d_un.d_ptr;
        else if (entry->d_tag == DT_SONAME)
            soname = entry->d_un.d_val;
    }
    if (!strtab || !soname)
        return std::nullopt;
    // The dynamic linker turns DT_STRTAB into an address when it relocates an object, except in a
    // read-only dynamic section (the vDSO's), where it stays relative to the object.
    const ElfW(Addr) table = inside(*strtab) ? *strtab : info.dlpi_addr + *strtab;
    if (!inside(table) || !inside(table + *soname))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(table + *soname));
}

std::vector<LoadedObject> loaded_objects() {
    std::vector<LoadedObject> objects;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            try {
                static_cast<std::vector<LoadedObject>*>(data)->push_back(
                    {info->dlpi_name != nullptr ? info->dlpi_name : "", soname_in_memory(*info)});
            } catch (...) {
                return 1;
            }
            return 0;
        },
        &objects);
    return objects;
}

// Whether a request for `name` is answered by an object already loaded: one of that SONAME. (The
// dynamic linker also answers with an object once asked for by that very name. Missing those
// errs on the safe side: such a library is then looked for in the system's folders, where its
// path answers with the same object, and refused when it is not there.)
bool loaded_as(std::string_view name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const LoadedObject& object) { return object.soname == name; });
}

bool loaded_under(std::string_view load_name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const LoadedObject& object) { return object.name == load_name; });
}

// The copies this loader loaded, by the digest of their bytes. A copy the dynamic linker kept in
// memory after its release is found here by the next load of the same bytes.
struct ResidentCopy {
    std::string sha256_hex;
    std::string load_name;
};

std::mutex& resident_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<ResidentCopy>& resident_copies() {
    static std::vector<ResidentCopy> copies;
    return copies;
}

std::optional<std::string> resident_copy(std::string_view sha256_hex,
                                         const std::vector<LoadedObject>& objects) {
    std::lock_guard lock(resident_mutex());
    auto& copies = resident_copies();
    const auto it = std::find_if(copies.begin(), copies.end(), [&](const ResidentCopy& copy) {
        return copy.sha256_hex == sha256_hex;
    });
    if (it == copies.end())
        return std::nullopt;
    if (loaded_under(it->load_name, objects))
        return it->load_name;
    copies.erase(it);
    return std::nullopt;
}

void remember_copy(std::string sha256_hex, std::string load_name) {
    std::lock_guard lock(resident_mutex());
    auto& copies = resident_copies();
    std::erase_if(copies, [&](const ResidentCopy& copy) {
        return copy.sha256_hex == sha256_hex || copy.load_name == load_name;
    });
    copies.push_back({std::move(sha256_hex), std::move(load_name)});
}

// The descriptor itself when no loaded object holds its /proc/self/fd name, else a duplicate
// above every number such a name holds.
std::expected<UniqueFd, LibraryFault> under_unused_name(UniqueFd fd,
                                                        const std::vector<LoadedObject>& objects) {
    const std::string own = fd_name(fd.get());
    int highest = -1;
    bool taken = false;
    for (const auto& object : objects) {
        std::string_view name = object.name;
        if (!name.starts_with(kFdPrefix))
            continue;
        taken = taken || name == own;
        name.remove_prefix(kFdPrefix.size());
        int number = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (error == std::errc() && end == name.data() + name.size())
            highest = std::max(highest, number);
    }
    if (!taken)
        return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest + 1));
    if (!moved.valid())
        return std::unexpected(LibraryFault::load_failed);
    return moved;
}

// Links a member's name may pass through in the system folder before it reaches its file.
constexpr int kMostLinksFollowed = 8;

// The file a member's name stands for, and what lstat saw of it: the name itself, or, when links
// are followed, the regular file a chain of root-owned links leads to within the same folder (the
// file root-owned too). Faults: missing, not_trusted.
std::expected<std::pair<std::string, struct stat>, LibraryFault> member_file(
    const std::string& folder, std::string_view name, bool follow_links) {
    fs::path path = fs::path(folder) / fs::path(name);
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0)
        return std::unexpected(LibraryFault::missing);
    if (!S_ISLNK(seen.st_mode))
        return std::pair{path.string(), seen};
    if (!follow_links)
        return std::unexpected(LibraryFault::not_trusted);
    const std::string canonical_folder = canonical_path(folder);
    for (int hop = 0; hop < kMostLinksFollowed && S_ISLNK(seen.st_mode); ++hop) {
        if (seen.st_uid != 0)
            return std::unexpected(LibraryFault::not_trusted);
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        if (error || target.empty() || !target.has_filename())
            return std::unexpected(LibraryFault::not_trusted);
        // The link must name a file of the same folder, by its bare name or by a path to it.
        const fs::path next = target.is_absolute() ? target : path.parent_path() / target;
        if (!plain_library_name(next.filename().string()) ||
            canonical_path(next.parent_path().string()) != canonical_folder) {
            return std::unexpected(LibraryFault::not_trusted);
        }
        path = fs::path(folder) / next.filename();
        if (::lstat(path.c_str(), &seen) != 0)
            return std::unexpected(LibraryFault::missing);
    }
    if (!S_ISREG(seen.st_mode) || seen.st_uid != 0)
        return std::unexpected(LibraryFault::not_trusted);
    return std::pair{path.string(), seen};
}

// A member's verified sealed copy, and the canonical path of the file it was copied from.
struct VerifiedCopy {
    SealedCopy copy;
    std::string source;
};

// The checks of one member in its folder, up to its verified sealed copy.
std::expected<VerifiedCopy, LibraryFault> verified_copy(const std::string& folder,
                                                        const ApprovedFile& file,
                                                        const LoadRules& rules) {
    auto found = member_file(folder, file.file_name, rules.follow_links);
    if (!found)
        return std::unexpected(found.error());
    const auto& [path, seen] = *found;
    if (!S_ISREG(seen.st_mode) || seen.st_size < 0 ||
        static_cast<std::uintmax_t>(seen.st_size) > rules.limit) {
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

    auto copy = copy_checked_file(canonical_file, seen, rules.limit);
    if (!copy)
        return std::unexpected(copy.error());
    if (!is_lower_hex_digest(file.sha256_hex) || copy->sha256_hex != file.sha256_hex)
        return std::unexpected(LibraryFault::not_approved);
    return VerifiedCopy{std::move(*copy), canonical_file};
}

std::vector<fs::path> canonical_folders_of(const std::vector<std::string>& folders) {
    std::vector<fs::path> canonical_folders;
    for (const auto& folder : folders) {
        if (std::string canonical = canonical_path(folder); !canonical.empty())
            canonical_folders.emplace_back(std::move(canonical));
    }
    return canonical_folders;
}

std::optional<ElfDependencies> system_library_dependencies(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uintmax_t>(st.st_size) > kSystemLibraryReadLimit) {
        return std::nullopt;
    }
    const Mapping mapping(file.get(), static_cast<std::size_t>(st.st_size));
    if (!mapping.valid())
        return std::nullopt;
    return read_elf_dependencies(mapping.bytes());
}

// A library of the system's folders answering to `name`: its canonical path, which must lie
// directly in one of those folders, a root-owned regular file whose SONAME is `name` (the dynamic
// linker matches a loaded library by that name; a development link to a file of another SONAME
// would leave it searching again), and its dependencies.
struct SystemLibrary {
    std::string path;
    std::vector<std::string> needed;
};

std::optional<SystemLibrary> find_system_library(std::string_view name,
                                                 const std::vector<std::string>& folders) {
    const std::vector<fs::path> canonical_folders = canonical_folders_of(folders);
    for (const auto& folder : folders) {
        const std::string found = canonical_path((fs::path(folder) / name).string());
        struct stat st {};
        if (found.empty() || ::stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != 0) {
            continue;
        }
        const fs::path parent = fs::path(found).parent_path();
        if (std::find(canonical_folders.begin(), canonical_folders.end(), parent) ==
            canonical_folders.end()) {
            continue;
        }
        auto dependencies = system_library_dependencies(found);
        if (!dependencies || dependencies->soname != name)
            continue;
        return SystemLibrary{found, std::move(dependencies->needed)};
    }
    return std::nullopt;
}

// Whether any of the system's folders holds something of that name.
bool held_by_system_folders(std::string_view name, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        struct stat st {};
        return ::lstat((fs::path(folder) / name).c_str(), &st) == 0;
    });
}

// A member as the names of the set see it.
struct MemberName {
    std::string file_name;
    std::optional<std::string> soname;
    std::string source;  // the canonical path of the file it was copied from
};

// The member that `name` stands for in the set's folder: by its file name, or through links
// leading to its file where links are followed.
std::optional<std::size_t> member_named(std::string_view name, const std::string& folder,
                                        const std::vector<MemberName>& members, bool follow_links) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].file_name == name)
            return i;
    }
    if (!follow_links || !plain_library_name(name))
        return std::nullopt;
    auto found = member_file(folder, name, true);
    if (!found)
        return std::nullopt;
    const std::string source = canonical_path(found->first);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!source.empty() && members[i].source == source)
            return i;
    }
    return std::nullopt;
}

// One library to load: a member of the set or a library of the system's folders.
struct Node {
    std::optional<std::size_t> member;  // the member's place in the set
    std::string system_path;            // a system library's canonical path
    std::vector<std::string> needed;
    std::vector<std::size_t> after;  // the nodes that must be loaded first
};

// Every node with the nodes it must follow, or the fault that refuses a dependency.
std::expected<std::vector<Node>, LibraryFault> plan_dependencies(
    const std::string& folder, std::vector<Node> nodes,
    const std::map<std::string, std::size_t, std::less<>>& by_soname,
    const std::vector<MemberName>& members, const std::vector<LoadedObject>& objects,
    const LoadRules& rules) {
    std::map<std::string, std::size_t> system_nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::vector<std::string> needed = nodes[i].needed;
        for (const std::string& name : needed) {
            if (!plain_library_name(name))
                return std::unexpected(LibraryFault::dependency_refused);
            if (const auto member = by_soname.find(name); member != by_soname.end()) {
                nodes[i].after.push_back(member->second);
                continue;
            }
            // A member asked for by a name it does not carry: the dynamic linker would search.
            if (member_named(name, folder, members, rules.follow_links))
                return std::unexpected(LibraryFault::name_unbound);
            if (loaded_as(name, objects))
                continue;
            if (auto library = find_system_library(name, rules.system_folders)) {
                auto [place, added] = system_nodes.try_emplace(library->path, nodes.size());
                if (added) {
                    if (nodes.size() >= kMostLibrariesInALoad)
                        return std::unexpected(LibraryFault::dependency_refused);
                    nodes.push_back(
                        Node{std::nullopt, library->path, std::move(library->needed), {}});
                }
                nodes[i].after.push_back(place->second);
                continue;
            }
            struct stat st {};
            if (::lstat((fs::path(folder) / name).c_str(), &st) == 0)
                return std::unexpected(LibraryFault::dependency_unapproved);
            return std::unexpected(LibraryFault::dependency_refused);
        }
    }
    return nodes;
}

// The nodes in an order where each follows what it needs, the earliest ready node first; none for
// a ring.
std::optional<std::vector<std::size_t>> load_order(const std::vector<Node>& nodes) {
    std::vector<std::size_t> order;
    std::vector<bool> placed(nodes.size(), false);
    while (order.size() < nodes.size()) {
        bool progress = false;
        for (std::size_t i = 0; i < nodes.size() && !progress; ++i) {
            if (placed[i])
                continue;
            const auto& after = nodes[i].after;
            if (std::all_of(after.begin(), after.end(), [&](std::size_t j) { return placed[j]; })) {
                placed[i] = true;
                order.push_back(i);
                progress = true;
            }
        }
        if (!progress)
            return std::nullopt;
    }
    return order;
}

// The gate of the members' opens by name. Each loaded set has an entry: its folder and rules, the
// names of its members, their load names, and the link maps of everything it loaded, by which a
// call is known to come from the set.
struct GateEntry {
    std::uint64_t id = 0;
    std::string folder;
    LoadRules rules;
    std::vector<MemberName> members;
    std::vector<std::string> load_names;  // of the members, in the members' order
    std::vector<const void*> link_maps;
};

std::mutex& gate_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<GateEntry>& gate_entries() {
    static std::vector<GateEntry> entries;
    return entries;
}

const void* link_map_of(void* handle) {
    link_map* map = nullptr;
    if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
        return nullptr;
    return map;
}

// A library of the system's folders asked for by name, loaded after its dependencies by their
// full paths; the one reference returned is the caller's.
void* open_system_library(const GateEntry& entry, const std::string& name, int flags) {
    if (!plain_library_name(name))
        return nullptr;
    const int mode = RTLD_NOW | (flags & RTLD_GLOBAL);
    const std::vector<LoadedObject> objects = loaded_objects();
    if (loaded_as(name, objects))
        return ::dlopen(name.c_str(), mode | RTLD_NOLOAD);
    // A probe for a library already loaded loads nothing.
    if ((flags & RTLD_NOLOAD) != 0)
        return nullptr;
    std::map<std::string, std::size_t, std::less<>> by_soname;
    for (std::size_t i = 0; i < entry.members.size(); ++i) {
        if (entry.members[i].soname)
            by_soname.emplace(*entry.members[i].soname, i);
    }
    // The one node asking for the name stands where the members would; members answer nothing
    // here, so every node it leads to is a library of the system's folders.
    std::vector<Node> asking(entry.members.size() + 1);
    asking.back().needed = {name};
    auto planned = plan_dependencies(entry.folder, std::move(asking), by_soname, entry.members,
                                     objects, entry.rules);
    const std::size_t asker = entry.members.size();
    if (!planned || (*planned)[asker].after.size() != 1)
        return nullptr;
    const std::size_t target = (*planned)[asker].after.front();
    if (target <= entry.members.size())
        return nullptr;
    std::vector<Node> systems(planned->begin() + static_cast<std::ptrdiff_t>(entry.members.size()),
                              planned->end());
    for (Node& node : systems) {
        for (std::size_t& after : node.after) {
            if (after < entry.members.size())
                return nullptr;
            after -= entry.members.size();
        }
    }
    const auto order = load_order(systems);
    if (!order)
        return nullptr;
    std::vector<void*> handles;
    void* answer = nullptr;
    for (std::size_t index : *order) {
        if (index == 0)
            continue;
        void* handle = ::dlopen(systems[index].system_path.c_str(),
                                index == target - entry.members.size() ? mode : RTLD_NOW);
        if (handle == nullptr)
            break;
        if (index == target - entry.members.size())
            answer = handle;
        else
            handles.push_back(handle);
    }
    // The library asked for holds its dependencies; the loader's own references go.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        ::dlclose(*it);
    return answer;
}

void* answer_open(const GateEntry& entry, const char* asked, int flags) {
    std::string name = asked;
    bool members_only = false;
    bool system_only = false;
    if (name.find('/') != std::string::npos) {
        // A path: only one into the set's folder or a system folder, by the file's name there.
        const fs::path path(name);
        if (!path.is_absolute() || !path.has_filename())
            return nullptr;
        const std::string parent = canonical_path(path.parent_path().string());
        const auto systems = canonical_folders_of(entry.rules.system_folders);
        members_only = !parent.empty() && parent == entry.folder;
        system_only = !members_only &&
                      std::find(systems.begin(), systems.end(), fs::path(parent)) != systems.end();
        if (!members_only && !system_only)
            return nullptr;
        name = path.filename().string();
    }
    if (!system_only) {
        std::optional<std::size_t> member;
        for (std::size_t i = 0; i < entry.members.size() && !member; ++i) {
            if (entry.members[i].soname == name)
                member = i;
        }
        if (!member)
            member = member_named(name, entry.folder, entry.members, entry.rules.follow_links);
        if (member) {
            return ::dlopen(entry.load_names[*member].c_str(),
                            RTLD_NOW | RTLD_NOLOAD | (flags & RTLD_GLOBAL));
        }
        if (members_only)
            return nullptr;
    }
    return open_system_library(entry, name, flags);
}

// What a member's call of dlopen reaches: only the members' own slots lead here, so the answer
// is the set's of the calling member, or, when the call cannot be placed (a member may reach
// dlopen by a tail call from a function of its own), the latest set's. glibc's search never runs
// for them.
void* gate_dlopen(const char* name, int flags) {
    void* caller = __builtin_return_address(0);
    if (name == nullptr)
        return ::dlopen(nullptr, flags);
    Dl_info info{};
    link_map* caller_map = nullptr;
    if (::dladdr1(caller, &info, reinterpret_cast<void**>(&caller_map), RTLD_DL_LINKMAP) == 0)
        caller_map = nullptr;
    try {
        std::lock_guard lock(gate_mutex());
        const auto& entries = gate_entries();
        if (entries.empty())
            return nullptr;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (std::find(it->link_maps.begin(), it->link_maps.end(), caller_map) !=
                it->link_maps.end()) {
                return answer_open(*it, name, flags);
            }
        }
        return answer_open(entries.back(), name, flags);
    } catch (...) {
    }
    return nullptr;
}

// The protection of a loaded object's page as the dynamic linker left it: its segment's, read
// only inside the part that was made read-only after relocation.
struct ObjectPages {
    ElfW(Addr) base = 0;
    const char* name = nullptr;
    std::vector<std::pair<ElfW(Addr), ElfW(Addr)>> loads;  // start, end
    std::vector<int> protections;
    std::optional<std::pair<ElfW(Addr), ElfW(Addr)>> relro;
    bool found = false;
};

int protection_of(const ObjectPages& pages, ElfW(Addr) page, std::size_t page_size) {
    if (pages.relro) {
        const ElfW(Addr) start = pages.relro->first & ~(page_size - 1);
        const ElfW(Addr) end = pages.relro->second & ~(page_size - 1);
        if (page >= start && page < end)
            return PROT_READ;
    }
    for (std::size_t i = 0; i < pages.loads.size(); ++i) {
        if (page + page_size > pages.loads[i].first && page < pages.loads[i].second)
            return pages.protections[i];
    }
    return -1;
}

// Points every slot where the linker stored dlopen's address in this library at the gate.
bool route_opens_to_gate(const LoadedLibrary& library, const std::vector<ElfSymbolSlot>& slots) {
    if (slots.empty())
        return true;
    link_map* map = nullptr;
    if (::dlinfo(library.handle(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    ObjectPages pages;
    pages.base = map->l_addr;
    pages.name = map->l_name;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& pages = *static_cast<ObjectPages*>(data);
            if (info->dlpi_addr != pages.base || info->dlpi_name == nullptr ||
                std::string_view(info->dlpi_name) != pages.name) {
                return 0;
            }
            pages.found = true;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD) {
                    pages.loads.emplace_back(start, start + segment.p_memsz);
                    pages.protections.push_back(((segment.p_flags & PF_R) ? PROT_READ : 0) |
                                                ((segment.p_flags & PF_W) ? PROT_WRITE : 0) |
                                                ((segment.p_flags & PF_X) ? PROT_EXEC : 0));
                } else if (segment.p_type == PT_GNU_RELRO) {
                    pages.relro = std::pair{start, start + segment.p_memsz};
                }
            }
            return 1;
        },
        &pages);
    if (!pages.found)
        return false;
    const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto gate = reinterpret_cast<ElfW(Addr)>(&gate_dlopen);
    for (const ElfSymbolSlot& slot : slots) {
        const ElfW(Addr) address = pages.base + slot.offset;
        const ElfW(Addr) page = address & ~(page_size - 1);
        if (address % alignof(ElfW(Addr)) != 0 ||
            (address + sizeof(ElfW(Addr)) - 1 - page) >= page_size)
            return false;
        const int protection = protection_of(pages, page, page_size);
        if (protection < 0)
            return false;
        void* start = reinterpret_cast<void*>(page);
        if ((protection & PROT_WRITE) == 0 &&
            ::mprotect(start, page_size, protection | PROT_WRITE) != 0) {
            return false;
        }
        const ElfW(Addr) value = gate + static_cast<ElfW(Addr)>(slot.addend);
        std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
        if ((protection & PROT_WRITE) == 0 && ::mprotect(start, page_size, protection) != 0)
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

LoadedLibrarySet::LoadedLibrarySet(LoadedLibrarySet&& other) noexcept
    : gate_id_(std::exchange(other.gate_id_, 0)),
      libraries_(std::move(other.libraries_)),
      members_(std::move(other.members_)) {
    other.libraries_.clear();
    other.members_.clear();
}

LoadedLibrarySet& LoadedLibrarySet::operator=(LoadedLibrarySet&& other) noexcept {
    if (this != &other) {
        release();
        gate_id_ = std::exchange(other.gate_id_, 0);
        libraries_ = std::move(other.libraries_);
        members_ = std::move(other.members_);
        other.libraries_.clear();
        other.members_.clear();
    }
    return *this;
}

const LoadedLibrary* LoadedLibrarySet::member(std::string_view file_name) const {
    for (const auto& [name, place] : members_) {
        if (name == file_name)
            return &libraries_[place];
    }
    return nullptr;
}

void LoadedLibrarySet::release() noexcept {
    if (const std::uint64_t id = std::exchange(gate_id_, 0); id != 0) {
        std::lock_guard lock(gate_mutex());
        std::erase_if(gate_entries(), [&](const GateEntry& entry) { return entry.id == id; });
    }
    while (!libraries_.empty())
        libraries_.pop_back();
    members_.clear();
}

std::string canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::vector<std::string> system_library_folders() {
    const std::string architecture = BV_LIBRARY_ARCHITECTURE;
    std::vector<std::string> folders;
    if (!architecture.empty()) {
        folders.push_back("/lib/" + architecture);
        folders.push_back("/usr/lib/" + architecture);
    }
    folders.push_back("/lib");
    folders.push_back("/usr/lib");
    return folders;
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
    // The digest of the sealed bytes, read back through a private read-only mapping.
    const Mapping mapping(sealed.get(), size);
    if (!mapping.valid())
        return std::unexpected(LibraryFault::unreadable);
    std::string digest = hex_lower(sha256(mapping.bytes()));
    return SealedCopy{std::move(sealed), size, std::move(digest)};
}

std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed) {
    auto named = under_unused_name(std::move(sealed), loaded_objects());
    if (!named)
        return std::unexpected(named.error());
    std::string name = fd_name(named->get());
    // glibc answers a dlopen with an object already loaded under the same name; that object
    // would not be the bytes just verified.
    if (void* stale = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        ::dlclose(stale);
        return std::unexpected(LibraryFault::load_failed);
    }
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::unexpected(LibraryFault::load_failed);
    return LoadedLibraryParts::make(handle, std::move(*named), std::move(name));
}

std::expected<LoadedLibrarySet, LibraryFault> load_approved_set(const std::string& folder,
                                                                std::span<const ApprovedFile> files,
                                                                const LoadRules& rules) {
    // Every member is checked, copied and read before anything loads.
    std::vector<SealedCopy> copies;
    std::vector<Node> nodes;
    std::vector<MemberName> members;
    std::vector<std::vector<ElfSymbolSlot>> dlopen_slots;
    std::map<std::string, std::size_t, std::less<>> by_soname;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ApprovedFile& file = files[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (files[j].file_name == file.file_name)
                return std::unexpected(LibraryFault::dependency_refused);
        }
        auto verified = verified_copy(folder, file, rules);
        if (!verified)
            return std::unexpected(verified.error());
        const Mapping mapping(verified->copy.fd.get(), verified->copy.size);
        auto dependencies = mapping.valid() ? read_elf_dependencies(mapping.bytes()) : std::nullopt;
        if (!dependencies)
            return std::unexpected(LibraryFault::load_failed);
        const auto& soname = dependencies->soname;
        if (soname && (!plain_library_name(*soname) || !by_soname.emplace(*soname, i).second))
            return std::unexpected(LibraryFault::dependency_refused);
        nodes.push_back(Node{i, {}, std::move(dependencies->needed), {}});
        members.push_back({std::string(file.file_name), soname, std::move(verified->source)});
        dlopen_slots.push_back(std::move(dependencies->dlopen_slots));
        copies.push_back(std::move(verified->copy));
    }

    // A member's SONAME must answer with that member: a copy of the same bytes that an earlier
    // load left in memory (used again), or the copy about to load, never anything else; and it
    // must not name a library of the system's folders, whose later opens by the program it would
    // answer instead.
    const std::vector<LoadedObject> objects = loaded_objects();
    std::vector<std::optional<std::string>> resident(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        resident[i] = resident_copy(copies[i].sha256_hex, objects);
        if (!members[i].soname)
            continue;
        if (held_by_system_folders(*members[i].soname, rules.system_folders))
            return std::unexpected(LibraryFault::name_taken);
        for (const auto& object : objects) {
            if (object.soname == members[i].soname && object.name != resident[i])
                return std::unexpected(LibraryFault::dependency_refused);
        }
    }

    auto planned = plan_dependencies(folder, std::move(nodes), by_soname, members, objects, rules);
    if (!planned)
        return std::unexpected(planned.error());
    const auto order = load_order(*planned);
    if (!order)
        return std::unexpected(LibraryFault::dependency_refused);
    // Members that nothing needs may wait for the one they call back into (see below).
    std::vector<bool> needed_by_others(planned->size(), false);
    for (const Node& node : *planned) {
        for (std::size_t after : node.after)
            needed_by_others[after] = true;
    }

    LoadedLibrarySet set;
    std::vector<std::string> load_names(files.size());
    const auto add_member = [&](std::size_t i, LoadedLibrary library) {
        if (!route_opens_to_gate(library, dlopen_slots[i]))
            return false;
        load_names[i] = library.load_name();
        LoadedLibraryParts::add(set, std::move(library), files[i].file_name);
        return true;
    };
    std::vector<std::size_t> waiting;
    for (std::size_t index : *order) {
        const Node& node = (*planned)[index];
        if (!node.member) {
            void* handle = ::dlopen(node.system_path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                return std::unexpected(LibraryFault::load_failed);
            LoadedLibraryParts::add(
                set, LoadedLibraryParts::make(handle, UniqueFd(), node.system_path), {});
            continue;
        }
        const std::size_t i = *node.member;
        if (resident[i]) {
            if (void* handle =
                    ::dlopen(resident[i]->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
                if (!add_member(i, LoadedLibraryParts::make(handle, UniqueFd(), *resident[i])))
                    return std::unexpected(LibraryFault::load_failed);
                continue;
            }
        }
        // A member nothing needs keeps its copy for a second try when it cannot load alone.
        UniqueFd attempt(needed_by_others[index] ? copies[i].fd.release()
                                                 : ::fcntl(copies[i].fd.get(), F_DUPFD_CLOEXEC, 0));
        auto library = load_sealed_copy(std::move(attempt));
        if (!library && !needed_by_others[index]) {
            waiting.push_back(i);
            continue;
        }
        if (!library)
            return std::unexpected(library.error());
        remember_copy(copies[i].sha256_hex, library->load_name());
        if (!add_member(i, std::move(*library)))
            return std::unexpected(LibraryFault::load_failed);
    }
    if (!waiting.empty()) {
        // A reader family's library may call into the main library without needing it, as it can
        // when a program links the main library: the main library joins the global scope, for as
        // long as this set holds it, and the waiting members load again.
        bool promoted = false;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!files[i].called_back || load_names[i].empty())
                continue;
            void* global = ::dlopen(load_names[i].c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
            if (global == nullptr)
                return std::unexpected(LibraryFault::load_failed);
            LoadedLibraryParts::add(
                set, LoadedLibraryParts::make(global, UniqueFd(), load_names[i]), {});
            promoted = true;
        }
        if (!promoted)
            return std::unexpected(LibraryFault::load_failed);
        for (std::size_t i : waiting) {
            auto library = load_sealed_copy(std::move(copies[i].fd));
            if (!library)
                return std::unexpected(library.error());
            remember_copy(copies[i].sha256_hex, library->load_name());
            if (!add_member(i, std::move(*library)))
                return std::unexpected(LibraryFault::load_failed);
        }
    }

    // From here the members' opens by name reach the gate and find this set.
    GateEntry entry;
    entry.folder = canonical_path(folder);
    entry.rules = rules;
    entry.members = std::move(members);
    entry.load_names = std::move(load_names);
    for (const LoadedLibrary& library : set.libraries())
        entry.link_maps.push_back(link_map_of(library.handle()));
    static std::uint64_t next_id = 0;
    std::lock_guard lock(gate_mutex());
    entry.id = ++next_id;
    LoadedLibraryParts::set_gate(set, entry.id);
    gate_entries().push_back(std::move(entry));
    return set;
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
