/*
 * Finds the DT_RPATH and DT_RUNPATH entries of a 64-bit little-endian shared object of this
 * machine, so their tags can be replaced by kSetAsideSearchPathTag in a copy that keeps every
 * other byte. search_path_tag_offsets does all the checking: the header, the PT_LOAD bounds, a
 * single PT_DYNAMIC mapped from the file by exactly one segment, a DT_NULL within bounds, and no
 * overlap with other segments or the headers. without_search_paths writes the copy at the offsets
 * it returns. search_paths_set_aside checks an existing copy against the same offsets.
 * holds_origin is a separate text test for $ORIGIN.
 */
#include "platform/elf_search_path.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

namespace bv::platform {
namespace {

static_assert(std::endian::native == std::endian::little, "the reader reads little-endian ELF");
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine is known for this architecture"
#endif
// The replacement tag lies strictly inside the OS-specific range, so it cannot be one of the
// standard tags.
static_assert(kSetAsideSearchPathTag > DT_LOOS && kSetAsideSearchPathTag < DT_HIOS);

using Bytes = std::span<const std::uint8_t>;
constexpr std::uint64_t kEntry = sizeof(Elf64_Dyn);

template <typename T>
std::optional<T> read_at(Bytes file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// Whether [start, start + size) and [other, other + other_size) share an address; sizes may be
// as large as the file says (no sum is formed that could wrap).
bool overlap(std::uint64_t start, std::uint64_t size, std::uint64_t other,
             std::uint64_t other_size) {
    // An empty range shares no address. Example: start 0x100, size 0x10 against other 0x10F, size
    // 1 gives 0xF < 0x10, so they overlap; other 0x110 gives 0x10, so they do not.
    if (size == 0 || other_size == 0)
        return false;
    return start <= other ? other - start < size : start - other < other_size;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> search_path_tag_offsets(Bytes file) {
    const auto header = read_at<Elf64_Ehdr>(file, 0);
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
        header->e_ident[EI_VERSION] != EV_CURRENT || header->e_type != ET_DYN ||
        header->e_machine != kMachine || header->e_phentsize != sizeof(Elf64_Phdr) ||
        header->e_phnum == 0 || header->e_phnum == PN_XNUM) {
        return std::nullopt;
    }
    const std::uint64_t table_bytes =
        static_cast<std::uint64_t>(header->e_phnum) * sizeof(Elf64_Phdr);
    if (header->e_phoff > file.size() || table_bytes > file.size() - header->e_phoff)
        return std::nullopt;
    std::vector<Elf64_Phdr> loads;
    std::optional<Elf64_Phdr> dynamic;
    for (std::uint16_t i = 0; i < header->e_phnum; ++i) {
        const auto entry = read_at<Elf64_Phdr>(
            file, header->e_phoff + static_cast<std::uint64_t>(i) * sizeof(Elf64_Phdr));
        if (!entry)
            return std::nullopt;
        if (entry->p_type == PT_LOAD) {
            // A segment whose file part is larger than its memory is refused.
            if (entry->p_offset > file.size() || entry->p_filesz > file.size() - entry->p_offset ||
                entry->p_filesz > entry->p_memsz) {
                return std::nullopt;
            }
            loads.push_back(*entry);
        } else if (entry->p_type == PT_DYNAMIC) {
            if (dynamic)
                return std::nullopt;
            dynamic = entry;
        }
    }
    std::vector<std::uint64_t> offsets;
    if (!dynamic)
        return offsets;

    // The one segment whose memory holds the dynamic section's address, which must map it from
    // the file.
    const Elf64_Phdr* mapping = nullptr;
    // Two segments whose memory holds the address would make the mapping ambiguous, so the second
    // one found refuses the file.
    for (const Elf64_Phdr& load : loads) {
        if (!overlap(load.p_vaddr, load.p_memsz, dynamic->p_vaddr, 1))
            continue;
        if (mapping != nullptr)
            return std::nullopt;
        mapping = &load;
    }
    // overlap with size 1 ensures dynamic->p_vaddr >= mapping->p_vaddr, so the subtraction cannot
    // wrap. An address in the zero-filled part has no file bytes to rewrite.
    if (mapping == nullptr || dynamic->p_vaddr - mapping->p_vaddr >= mapping->p_filesz)
        return std::nullopt;
    const std::uint64_t start = mapping->p_offset + (dynamic->p_vaddr - mapping->p_vaddr);
    const std::uint64_t available = mapping->p_filesz - (dynamic->p_vaddr - mapping->p_vaddr);
    std::uint64_t entries = 0;
    // entries counts every entry read, DT_NULL included, because the increment runs after the
    // entry that ends the loop.
    for (bool ended = false; !ended; ++entries) {
        // Running out of the segment's file bytes before DT_NULL refuses the file.
        if (available / kEntry <= entries)
            return std::nullopt;
        const auto entry = read_at<Elf64_Dyn>(file, start + entries * kEntry);
        if (!entry)
            return std::nullopt;
        ended = entry->d_tag == DT_NULL;
        // d_tag is the first field of Elf64_Dyn, so the entry's offset is the offset of the tag
        // that gets rewritten.
        if (entry->d_tag == DT_RPATH || entry->d_tag == DT_RUNPATH)
            offsets.push_back(start + entries * kEntry);
    }
    // No other segment's memory may hold a byte of it: which bytes the linker reads there would
    // be that segment's. Nor may it lie over the headers that say where it is.
    for (const Elf64_Phdr& load : loads) {
        if (&load != mapping &&
            overlap(load.p_vaddr, load.p_memsz, dynamic->p_vaddr, entries * kEntry)) {
            return std::nullopt;
        }
    }
    // Rewriting a tag there would also change the ELF header or the program header table.
    if (overlap(start, entries * kEntry, 0, sizeof(Elf64_Ehdr)) ||
        overlap(start, entries * kEntry, header->e_phoff, table_bytes)) {
        return std::nullopt;
    }
    return offsets;
}

std::optional<std::vector<std::uint8_t>> without_search_paths(Bytes file) {
    const auto offsets = search_path_tag_offsets(file);
    if (!offsets)
        return std::nullopt;
    // The offsets were checked to lie inside the file, so each 8-byte write stays inside the copy.
    std::vector<std::uint8_t> copy(file.begin(), file.end());
    for (std::uint64_t offset : *offsets)
        std::memcpy(copy.data() + offset, &kSetAsideSearchPathTag, sizeof kSetAsideSearchPathTag);
    return copy;
}

// Holds only if the copy has the same size, carries the set-aside tag at every offset, and matches
// the file byte for byte everywhere else.
bool search_paths_set_aside(Bytes file, Bytes copy) {
    const auto offsets = search_path_tag_offsets(file);
    if (!offsets || copy.size() != file.size())
        return false;
    std::uint64_t at = 0;
    for (std::uint64_t offset : *offsets) {
        // The tag is read as int64, the width of d_tag.
        const auto tag = read_at<std::int64_t>(copy, offset);
        if (!tag || *tag != kSetAsideSearchPathTag ||
            !std::equal(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(offset),
                        copy.begin() + static_cast<std::ptrdiff_t>(at))) {
            return false;
        }
        // The next comparison starts just past the 8-byte tag, so d_val is compared with the
        // following span.
        at = offset + sizeof(std::int64_t);
    }
    return std::equal(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(),
                      copy.begin() + static_cast<std::ptrdiff_t>(at));
}

// True for "${ORIGIN}", or "$ORIGIN" followed by the end of the text or by a character that is
// neither alphanumeric nor '_'. For example, "$ORIGIN/lib" holds it and "$ORIGINAL" does not.
bool holds_origin(const std::string& text) {
    for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        const std::string_view rest = std::string_view(text).substr(at + 1);
        if (rest.starts_with("{ORIGIN}"))
            return true;
        if (rest.starts_with("ORIGIN") &&
            (rest.size() == 6 ||
             !(std::isalnum(static_cast<unsigned char>(rest[6])) != 0 || rest[6] == '_'))) {
            return true;
        }
    }
    return false;
}

}  // namespace bv::platform
