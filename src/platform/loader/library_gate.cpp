// The gate of the approved members' own calls of dlopen (library_loader_parts.hpp): the
// places where the dynamic linker stored dlopen's address in a member are pointed here, and a name
// is answered with a member of the calling set, a library of the system's folders loaded by its
// full path, or nothing, never by the dynamic linker's search.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/loader/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

// Each set has an entry from before its first library loads until it is released: its folder and
// rules, the names of its members, the sealed copies they were loaded from (none until loaded),
// and the link maps of everything it loaded, by which a call is known to come from the set.
struct GateEntry {
    std::uint64_t id = 0;
    std::string folder;
    LoadRules rules;
    std::vector<MemberName> members;
    std::vector<std::optional<SealedName>> copies;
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

// glibc keeps dlerror's text to itself; a failed open of a path that cannot exist (no name under
// /proc/self/fd starts with a letter) leaves one that names what was asked for, as the dynamic
// linker's own failures do.
void leave_refusal_message(const char* name) {
    const std::string path = std::string(kFdPrefix) + "refused:" + name;
    if (void* none = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD))
        ::dlclose(none);
}

// Loads `target` (a node after the members' places) after the system libraries it leads to, each
// by its full path; the one reference returned is the caller's.
void* load_system_nodes(const GateEntry& entry, const std::vector<Node>& planned,
                        std::size_t target, int mode) {
    const std::size_t first = entry.members.size();
    if (target < first || target >= planned.size())
        return nullptr;
    // Members answer nothing here: every node reached must be a library of the system's folders.
    std::vector<Node> systems(planned.begin() + static_cast<std::ptrdiff_t>(first), planned.end());
    for (Node& node : systems) {
        for (std::size_t& after : node.after) {
            if (after < first)
                return nullptr;
            after -= first;
        }
    }
    const auto order = load_order(systems);
    if (!order)
        return nullptr;
    std::vector<void*> handles;
    void* answer = nullptr;
    for (std::size_t index : *order) {
        if (systems[index].system_path.empty())
            continue;  // the node asking for a name
        const bool asked = index == target - first;
        void* handle = ::dlopen(systems[index].system_path.c_str(), asked ? mode : RTLD_NOW);
        if (handle == nullptr)
            break;
        if (asked)
            answer = handle;
        else
            handles.push_back(handle);
    }
    // The library asked for holds its dependencies; the loader's own references go.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        ::dlclose(*it);
    return answer;
}

std::map<std::string, std::size_t, std::less<>> members_by_soname(const GateEntry& entry) {
    std::map<std::string, std::size_t, std::less<>> by_soname;
    for (std::size_t i = 0; i < entry.members.size(); ++i) {
        if (entry.members[i].soname)
            by_soname.emplace(*entry.members[i].soname, i);
    }
    return by_soname;
}

// A library of the system's folders asked for by name (its SONAME).
void* open_system_library(const GateEntry& entry, const std::string& name, int flags) {
    if (!plain_library_name(name))
        return nullptr;
    const int mode = RTLD_NOW | (flags & RTLD_GLOBAL);
    const std::vector<LoadedObject> objects = loaded_objects();
    // Another set's member is never an answer, nor a library whose own search could reach a
    // place another user could change.
    if (loaded_from_sealed_copy(name, objects))
        return nullptr;
    if (loaded_as(name, objects)) {
        if (loaded_library_refusal(name, objects))
            return nullptr;
        return ::dlopen(name.c_str(), mode | RTLD_NOLOAD);
    }
    // A probe for a library not loaded loads nothing.
    if ((flags & RTLD_NOLOAD) != 0)
        return nullptr;
    // The one node asking for the name stands where the members would.
    std::vector<Node> asking(entry.members.size() + 1);
    asking.back().needed = {name};
    auto planned = plan_dependencies(entry.folder, std::move(asking), members_by_soname(entry),
                                     entry.members, objects, entry.rules);
    const std::size_t asker = entry.members.size();
    if (!planned || (*planned)[asker].after.size() != 1)
        return nullptr;
    return load_system_nodes(entry, *planned, (*planned)[asker].after.front(), mode);
}

// A library of the system's folders asked for by its path: that very file, whatever its name
// (nothing is searched for it), its dependencies loaded first by their full paths.
void* open_system_path(const GateEntry& entry, const std::string& path, int flags) {
    const int mode = RTLD_NOW | (flags & RTLD_GLOBAL);
    auto node = system_library_node(path, entry.rules.system_folders);
    if (!node)
        return nullptr;
    if ((flags & RTLD_NOLOAD) != 0)
        return ::dlopen(node->system_path.c_str(), mode | RTLD_NOLOAD);
    std::vector<Node> nodes(entry.members.size());
    nodes.push_back(std::move(*node));
    auto planned = plan_dependencies(entry.folder, std::move(nodes), members_by_soname(entry),
                                     entry.members, loaded_objects(), entry.rules);
    if (!planned)
        return nullptr;
    return load_system_nodes(entry, *planned, entry.members.size(), mode);
}

// A member's own file is a sealed copy, so the folder beside it is /proc/self/fd: a member that
// finds a sibling beside itself opens "$ORIGIN/<name>" (glibc expands it there), or builds the
// path from the folder of its own load name as dladdr gives it. Such a name stands for the member
// of that name, and nothing else: a number there would be whatever the process holds under it. The
// bare name that follows; none when the name is of no such form.
std::optional<std::string_view> beside_own_file(std::string_view name) {
    for (std::string_view folder :
         {std::string_view("$ORIGIN/"), std::string_view("${ORIGIN}/"), kFdPrefix}) {
        if (name.starts_with(folder))
            return name.substr(folder.size());
    }
    return std::nullopt;
}

bool all_digits(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void* answer_open(const GateEntry& entry, const char* asked, int flags) {
    std::string name = asked;
    bool members_only = false;
    // A member's own load name (its sealed copy's /proc/self/fd name) answers with that member.
    for (const auto& copy : entry.copies) {
        if (copy && name == fd_name(copy->fd))
            return open_loaded_copy(*copy, RTLD_NOW | (flags & RTLD_GLOBAL));
    }
    if (const auto beside = beside_own_file(name)) {
        if (!plain_library_name(*beside) || all_digits(*beside))
            return nullptr;
        name = std::string(*beside);
        members_only = true;
    } else if (name.find('/') != std::string::npos) {
        // A path: only one into the set's folder (a member, by its name there) or into a system
        // folder (that file).
        const fs::path path(name);
        if (!path.is_absolute() || !path.has_filename())
            return nullptr;
        const std::string parent = canonical_path(path.parent_path().string());
        if (parent.empty())
            return nullptr;
        if (parent != entry.folder)
            return open_system_path(entry, name, flags);
        members_only = true;
        name = path.filename().string();
    }
    std::optional<std::size_t> member;
    for (std::size_t i = 0; i < entry.members.size() && !member; ++i) {
        if (entry.members[i].soname == name)
            member = i;
    }
    if (!member)
        member = member_named(name, entry.folder, entry.members, entry.rules.follow_links);
    if (member) {
        // A member still to load (the set is loading) answers nothing yet; a loaded one only while
        // its name is still its sealed copy's (the set may be released meanwhile on another
        // thread, and the name taken by another file).
        const auto& copy = entry.copies[*member];
        if (!copy)
            return nullptr;
        return open_loaded_copy(*copy, RTLD_NOW | (flags & RTLD_GLOBAL));
    }
    if (members_only)
        return nullptr;
    return open_system_library(entry, name, flags);
}

// A call whose return address lies outside the member (it reached dlopen by a tail call from a
// function of its own) cannot be placed by that address. So each member copy gets a door of its
// own, a function only its slots lead to, for as long as the copy may stay in memory: its calls are
// placed whatever their return address. A copy that finds every door taken is not used at all
// (route_opens_to_gate fails): no call of a member is ever placed by a guess.
constexpr std::size_t kDoors = 64;

struct Door {
    std::uint64_t copy = 0;  // the loader's entry of the copy it serves; 0: free
    const void* link_map = nullptr;
};

struct Doors {
    std::array<Door, kDoors> doors;
    std::size_t next = 0;  // where the search for a free door starts
};

Doors& doors() {
    static Doors doors;
    return doors;
}

// What a member's call of dlopen reaches through its copy's door. Only the members' own slots lead
// here, so the answer is the set's of the calling member. A copy shared by several sets (the same
// approved bytes loaded by each) belongs to all of them, and one of them may still be loading, its
// member of that name not loaded yet: the latest of them that answers does. A copy no set holds
// any more (a library the dynamic linker keeps after its set's release, or a door whose copy has
// left memory, called through a pointer kept from before) belongs to no set: it is answered with
// nothing. glibc's search never runs for them; a refusal leaves its dlerror text.
void* answer_from(std::size_t door, const char* name, int flags) {
    if (name == nullptr)
        return ::dlopen(nullptr, flags);
    void* answer = nullptr;
    try {
        // The entries are answered from copies: the dynamic linker's lock is taken after the
        // gate's by this thread, and before it by a thread whose loading member's constructor
        // calls here.
        std::vector<GateEntry> callers;  // the latest first
        {
            std::lock_guard lock(gate_mutex());
            const void* caller_map = doors().doors[door].link_map;
            const auto& entries = gate_entries();
            for (auto it = entries.rbegin(); caller_map != nullptr && it != entries.rend(); ++it) {
                if (std::find(it->link_maps.begin(), it->link_maps.end(), caller_map) !=
                    it->link_maps.end()) {
                    callers.push_back(*it);
                }
            }
        }
        for (const GateEntry& entry : callers) {
            answer = answer_open(entry, name, flags);
            if (answer != nullptr)
                break;
        }
    } catch (...) {
        answer = nullptr;
    }
    if (answer == nullptr)
        leave_refusal_message(name);
    return answer;
}

template <std::size_t Door>
void* door_dlopen(const char* name, int flags) {
    return answer_from(Door, name, flags);
}

using OpenFunction = void* (*)(const char*, int);

template <std::size_t... Door>
constexpr std::array<OpenFunction, sizeof...(Door)> door_functions(std::index_sequence<Door...>) {
    return {&door_dlopen<Door>...};
}

constexpr std::array<OpenFunction, kDoors> kDoorFunctions =
    door_functions(std::make_index_sequence<kDoors>{});

// The door the copy's slots lead to: its own, or a free one taken now, looked for from just after
// the one taken last (so that a door just freed, to which a pointer may have been kept, serves
// another copy only once the others have); none when every door serves another copy.
std::optional<OpenFunction> door_for(std::uint64_t copy, const void* link_map) {
    if (copy == 0)
        return std::nullopt;
    std::lock_guard lock(gate_mutex());
    auto& [all, next] = doors();
    for (std::size_t i = 0; i < kDoors; ++i) {
        if (all[i].copy == copy)
            return kDoorFunctions[i];
    }
    for (std::size_t step = 0; step < kDoors; ++step) {
        const std::size_t i = (next + step) % kDoors;
        if (all[i].copy != 0)
            continue;
        all[i] = Door{copy, link_map};
        next = (i + 1) % kDoors;
        return kDoorFunctions[i];
    }
    return std::nullopt;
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

const void* link_map_of(void* handle) {
    link_map* map = nullptr;
    if (handle == nullptr || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0)
        return nullptr;
    return map;
}

}  // namespace

std::uint64_t open_gate_entry(const std::string& canonical_folder, const LoadRules& rules,
                              std::vector<MemberName> members) {
    static std::uint64_t next_id = 0;
    GateEntry entry;
    entry.folder = canonical_folder;
    entry.rules = rules;
    entry.copies.resize(members.size());
    entry.members = std::move(members);
    std::lock_guard lock(gate_mutex());
    entry.id = ++next_id;
    gate_entries().push_back(std::move(entry));
    return next_id;
}

void gate_add_library(std::uint64_t id, void* handle,
                      std::optional<std::pair<std::size_t, SealedName>> member) {
    const void* map = link_map_of(handle);
    std::lock_guard lock(gate_mutex());
    for (GateEntry& entry : gate_entries()) {
        if (entry.id != id)
            continue;
        entry.link_maps.push_back(map);
        if (member && member->first < entry.copies.size())
            entry.copies[member->first] = member->second;
    }
}

void close_gate_door(std::uint64_t copy) noexcept {
    std::lock_guard lock(gate_mutex());
    for (Door& door : doors().doors) {
        if (door.copy == copy)
            door = Door{};
    }
}

void close_gate_entry(std::uint64_t id) noexcept {
    std::lock_guard lock(gate_mutex());
    std::erase_if(gate_entries(), [&](const GateEntry& entry) { return entry.id == id; });
}

bool route_opens_to_gate(const LoadedLibrary& library, std::uint64_t copy,
                         const std::vector<ElfSymbolSlot>& slots) {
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
    const auto door = door_for(copy, map);
    if (!door)
        return false;
    const auto page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto gate = reinterpret_cast<ElfW(Addr)>(*door);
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

}  // namespace bv::platform::loader
