// The dependency walk of the approved-set loader (library_loader_parts.hpp): which file a
// member's name stands for, which library of the system's folders answers a name, and the order
// in which everything loads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/loader/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

// A system library is read for its dependencies only; it is never copied.
constexpr std::size_t kSystemLibraryReadLimit = 512u << 20;
// Links a member's name may pass through in the system folder before it reaches its file.
constexpr int kMostLinksFollowed = 8;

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

// A library of the system's folders read from its canonical path, which must lie directly in one
// of those folders and be a root-owned regular file; none when it is not one.
std::optional<std::pair<Node, ElfDependencies>> read_system_library(
    const std::string& canonical, const std::vector<fs::path>& canonical_folders) {
    struct stat st {};
    if (canonical.empty() || ::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != 0) {
        return std::nullopt;
    }
    const fs::path parent = fs::path(canonical).parent_path();
    if (std::find(canonical_folders.begin(), canonical_folders.end(), parent) ==
        canonical_folders.end()) {
        return std::nullopt;
    }
    auto dependencies = system_library_dependencies(canonical);
    if (!dependencies)
        return std::nullopt;
    Node node{std::nullopt, canonical, dependencies->needed, {}, dependencies->auxiliary};
    return std::pair{std::move(node), std::move(*dependencies)};
}

// The search paths of a library of the system's folders, its $ORIGIN its folder; `refusal` says
// why when they reach anything but root-owned folders.
bool system_search_paths_trusted(const Node& node, const ElfDependencies& dependencies,
                                 SearchRefusal* refusal) {
    auto refused = search_paths_refusal(dependencies.search_paths,
                                        fs::path(node.system_path).parent_path().string(),
                                        "the search path of " + node.system_path);
    if (refused && refusal != nullptr)
        *refusal = std::move(*refused);
    return !refused;
}

// The library of the system's folders answering to `name`: one whose SONAME is `name` (the dynamic
// linker matches a loaded library by that name; a development link to a file of another SONAME
// would leave it searching again). Fault: search_path_unsafe when it carries a search path that
// reaches anything but root-owned folders.
std::optional<std::expected<Node, LibraryFault>> find_system_library(
    std::string_view name, const std::vector<std::string>& folders, SearchRefusal* refusal) {
    const std::vector<fs::path> canonical_folders = canonical_folders_of(folders);
    for (const auto& folder : folders) {
        auto found = read_system_library(canonical_path((fs::path(folder) / name).string()),
                                         canonical_folders);
        if (!found || found->second.soname != name)
            continue;
        if (!system_search_paths_trusted(found->first, found->second, refusal))
            return std::unexpected(LibraryFault::search_path_unsafe);
        return std::move(found->first);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::pair<std::string, struct stat>, LibraryFault> member_file(
    const std::string& folder, std::string_view name, bool follow_links) {
    fs::path path = fs::path(folder) / fs::path(name);
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0)
        return std::unexpected(LibraryFault::missing);
    if (!S_ISLNK(seen.st_mode)) {
        // In the system folder a file is root's, whether a link leads to it or not.
        if (follow_links && seen.st_uid != 0)
            return std::unexpected(LibraryFault::not_trusted);
        return std::pair{path.string(), seen};
    }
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

bool held_by_system_folders(std::string_view name, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        struct stat st {};
        return ::lstat((fs::path(folder) / name).c_str(), &st) == 0;
    });
}

std::expected<Node, LibraryFault> system_library_node(const std::string& path,
                                                      const std::vector<std::string>& folders,
                                                      SearchRefusal* refusal) {
    auto found = read_system_library(canonical_path(path), canonical_folders_of(folders));
    if (!found)
        return std::unexpected(LibraryFault::dependency_refused);
    if (!system_search_paths_trusted(found->first, found->second, refusal))
        return std::unexpected(LibraryFault::search_path_unsafe);
    return std::move(found->first);
}

std::optional<SearchRefusal> loaded_library_refusal(std::string_view name,
                                                    const std::vector<LoadedObject>& objects) {
    std::vector<std::string> pending = {std::string(name)};
    std::vector<std::string> judged;
    while (!pending.empty()) {
        const std::string next = std::move(pending.back());
        pending.pop_back();
        if (std::find(judged.begin(), judged.end(), next) != judged.end())
            continue;
        judged.push_back(next);
        for (const LoadedObject& object : objects) {
            if (object.soname != next)
                continue;
            // glibc's $ORIGIN of an object is the folder of the file it was loaded from.
            std::string origin;
            if (object.name.starts_with(kFdPrefix))
                origin = fs::path(kFdPrefix).parent_path().string();
            else if (object.name.starts_with('/'))
                origin = fs::path(canonical_path(object.name)).parent_path().string();
            if (auto refused = search_paths_refusal(object.search_paths, origin,
                                                    "the search path of " + object.name)) {
                return refused;
            }
            // What glibc searches when it opens a name also holds the DT_RPATH of the libraries
            // that loaded it, up the chain, which its own dynamic section does not show.
            if (auto refused = loaded_search_refusal(object.name))
                return refused;
            pending.insert(pending.end(), object.needed.begin(), object.needed.end());
        }
    }
    return std::nullopt;
}

std::expected<std::vector<Node>, LibraryFault> plan_dependencies(
    const std::string& folder, std::vector<Node> nodes,
    const std::map<std::string, std::size_t, std::less<>>& by_soname,
    const std::vector<MemberName>& members, const std::vector<LoadedObject>& objects,
    const LoadRules& rules, SearchRefusal* refusal) {
    std::map<std::string, std::size_t> system_nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // Who asks, as a refusal names it.
        const std::string asker = nodes[i].member && *nodes[i].member < members.size()
                                      ? members[*nodes[i].member].file_name
                                      : nodes[i].system_path;
        const auto refuse = [&](LibraryFault fault, const std::string& name, FolderFault why) {
            if (refusal != nullptr)
                *refusal = SearchRefusal{asker, name, folder, why};
            return std::unexpected(fault);
        };
        std::vector<std::pair<std::string, bool>> asked;  // each name, and whether it may be absent
        for (const std::string& name : nodes[i].needed)
            asked.emplace_back(name, false);
        for (const std::string& name : nodes[i].auxiliary)
            asked.emplace_back(name, true);
        for (const auto& [name, optional] : asked) {
            if (!plain_library_name(name))
                return refuse(LibraryFault::dependency_refused, name, FolderFault::name_not_plain);
            if (const auto member = by_soname.find(name); member != by_soname.end()) {
                nodes[i].after.push_back(member->second);
                continue;
            }
            // A member asked for by a name it does not carry: the dynamic linker would search.
            if (member_named(name, folder, members, rules.follow_links))
                return refuse(LibraryFault::name_unbound, name, FolderFault::name_unbound);
            // The dynamic linker binds the name to the object loaded by it; another set's member
            // is never one to bind to.
            if (loaded_from_sealed_copy(name, objects)) {
                return refuse(LibraryFault::dependency_refused, name,
                              FolderFault::another_sets_member);
            }
            // A library loaded before the set answers the name; glibc searches its search paths,
            // and those of what it needs, as it does those of a library loaded now.
            if (loaded_as(name, objects)) {
                if (auto refused = loaded_library_refusal(name, objects)) {
                    if (refusal != nullptr)
                        *refusal = std::move(*refused);
                    return std::unexpected(LibraryFault::search_path_unsafe);
                }
                continue;
            }
            if (auto library = find_system_library(name, rules.system_folders, refusal)) {
                if (!*library)
                    return std::unexpected(library->error());
                auto [place, added] =
                    system_nodes.try_emplace((*library)->system_path, nodes.size());
                if (added) {
                    if (nodes.size() >= kMostLibrariesInALoad) {
                        return refuse(LibraryFault::dependency_refused, name,
                                      FolderFault::too_many_libraries);
                    }
                    nodes.push_back(std::move(**library));
                }
                nodes[i].after.push_back(place->second);
                continue;
            }
            struct stat st {};
            if (::lstat((fs::path(folder) / name).c_str(), &st) == 0) {
                return refuse(LibraryFault::dependency_unapproved, name,
                              FolderFault::dependency_unapproved);
            }
            // glibc loads a library without an auxiliary filtee it finds nowhere; what it could
            // find later lies only where the search was judged root's. One it finds is judged as
            // a needed name found there is.
            if (optional && !found_beyond_system_folders(name))
                continue;
            return refuse(LibraryFault::dependency_refused, name, FolderFault::dependency_missing);
        }
    }
    return nodes;
}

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

}  // namespace bv::platform::loader
