// The members of an approved set as the loader reads them before anything loads
// (library_loader_parts.hpp): each checked in its folder and copied into a sealed
// file whose digest is the approved one, what it asks of the dynamic linker read from the copy,
// and the search its code could reach judged.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/loader/elf_search_path.hpp"
#include "platform/loader/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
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

// The refusal of a library its bytes give.
FolderFault read_fault(ElfReadFault fault) {
    switch (fault) {
        case ElfReadFault::remapped:
            return FolderFault::dynamic_remapped;
        case ElfReadFault::repeated_entry:
            return FolderFault::repeated_entry;
        case ElfReadFault::unreadable:
            break;
    }
    return FolderFault::unreadable_library;
}

// The first element of a member's search paths that holds $ORIGIN; none when none does.
std::optional<std::string> origin_element(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find(':', start), text.size());
            std::string element = text.substr(start, end - start);
            if (holds_origin(element))
                return element;
            start = end + 1;
        }
    }
    return std::nullopt;
}

// A second sealed copy of a verified member's bytes with its search paths set aside
// (elf_search_path.hpp), checked as the dynamic linker will read it: the sealed
// bytes equal the verified ones but for the tag words of those entries, and read as the same
// library without a search path. Faults: search_path_unsafe when no such copy can be made of these
// bytes, unreadable when the copy cannot be sealed.
std::expected<UniqueFd, LibraryFault> copy_without_search_paths(
    std::span<const std::uint8_t> verified, const ElfDependencies& read) {
    const auto bytes = without_search_paths(verified);
    if (!bytes)
        return std::unexpected(LibraryFault::search_path_unsafe);
    UniqueFd sealed = sealed_file_of(*bytes);
    if (!sealed.valid())
        return std::unexpected(LibraryFault::unreadable);
    const Mapping copy(sealed.get(), bytes->size());
    if (!copy.valid())
        return std::unexpected(LibraryFault::unreadable);
    ElfDependencies expected = read;
    expected.search_paths.clear();
    if (!search_paths_set_aside(verified, copy.bytes()) ||
        read_elf_dependencies(copy.bytes()) != expected) {
        return std::unexpected(LibraryFault::search_path_unsafe);
    }
    return sealed;
}

// One member checked, copied and read.
struct ReadMember {
    VerifiedCopy verified;
    ElfDependencies dependencies;
    std::optional<std::string> origin_kept;  // the $ORIGIN element, when it stays
};

// A member's verified sealed copy and what it asks of the dynamic linker. Its $ORIGIN would be
// /proc/self/fd: it loads from a copy without its search paths, or, when no such copy can be
// made, is refused once the search paths are judged.
std::expected<ReadMember, LibraryFault> read_member(const std::string& folder,
                                                    const ApprovedFile& file,
                                                    const LoadRules& rules) {
    auto verified = verified_copy(folder, file, rules);
    if (!verified)
        return std::unexpected(verified.error());
    const Mapping mapping(verified->copy.fd.get(), verified->copy.size);
    if (!mapping.valid())
        return std::unexpected(LibraryFault::load_failed);
    ElfReadRefusal unread;
    auto dependencies = read_elf_dependencies(mapping.bytes(), &unread);
    if (!dependencies) {
        return refuse_with(folder, LibraryFault::load_failed, file.file_name, unread.entry,
                           read_fault(unread.fault));
    }
    std::optional<std::string> origin_kept;
    if (const auto element = origin_element(dependencies->search_paths)) {
        auto set_aside = copy_without_search_paths(mapping.bytes(), *dependencies);
        if (!set_aside && set_aside.error() != LibraryFault::search_path_unsafe)
            return std::unexpected(set_aside.error());
        if (set_aside) {
            verified->copy.fd = std::move(*set_aside);
            dependencies->search_paths.clear();
        } else {
            origin_kept = element;
        }
    }
    return ReadMember{std::move(*verified), std::move(*dependencies), std::move(origin_kept)};
}

}  // namespace

std::unexpected<LibraryFault> refuse_with(const std::string& folder, LibraryFault fault,
                                          std::string_view library, std::string_view element,
                                          FolderFault why) {
    report_refusal(folder, SearchRefusal{std::string(library), std::string(element), {}, why});
    return std::unexpected(fault);
}

// Every member checked, copied and read, before anything loads: each file named once, each
// SONAME a plain name that no other member holds.
std::expected<ReadSet, LibraryFault> read_members(const std::string& folder,
                                                  std::span<const ApprovedFile> files,
                                                  const LoadRules& rules) {
    ReadSet read;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ApprovedFile& file = files[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (files[j].file_name == file.file_name)
                return std::unexpected(LibraryFault::dependency_refused);
        }
        auto member = read_member(folder, file, rules);
        if (!member)
            return std::unexpected(member.error());
        auto& [verified, dependencies, origin_kept] = *member;
        read.origins_kept.push_back(std::move(origin_kept));
        const auto& soname = dependencies.soname;
        if (soname &&
            (!plain_library_name(*soname) || !read.by_soname.emplace(*soname, i).second)) {
            return refuse_with(folder, LibraryFault::dependency_refused, file.file_name, *soname,
                               plain_library_name(*soname) ? FolderFault::soname_repeated
                                                           : FolderFault::soname_not_plain);
        }
        read.nodes.push_back(
            Node{i, {}, std::move(dependencies.needed), {}, std::move(dependencies.auxiliary)});
        read.members.push_back({std::string(file.file_name), soname, std::move(verified.source)});
        read.dlopen_slots.push_back(std::move(dependencies.dlopen_slots));
        read.search_paths.push_back(std::move(dependencies.search_paths));
        read.copies.push_back(std::move(verified.copy));
    }
    return read;
}

// Whatever route the members' code takes to the dynamic linker, its search must reach nothing
// but root-owned places: the process's own search, and the members' search paths as their
// copies carry them (none where $ORIGIN was set aside; their $ORIGIN is /proc/self/fd, where
// the sealed copies live among every other descriptor). None when it does.
std::optional<SearchRefusal> search_refusal(std::span<const ApprovedFile> files,
                                            const ReadSet& read) {
    if (auto refused = process_search_refusal())
        return refused;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string source = "the search path of " + std::string(files[i].file_name);
        if (read.origins_kept[i])
            return SearchRefusal{source, *read.origins_kept[i], {}, FolderFault::origin_kept};
        auto refused = search_paths_refusal(read.search_paths[i],
                                            fs::path(kFdPrefix).parent_path().string(), source);
        if (!refused)
            refused = sealed_origin_refusal(read.search_paths[i], source);
        if (refused)
            return refused;
    }
    return std::nullopt;
}

}  // namespace bv::platform::loader
