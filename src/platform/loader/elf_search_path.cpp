/*
 * Finds the tag words of a library's DT_RPATH and DT_RUNPATH entries where the dynamic linker
 * reads its dynamic section, rewrites them in a copy, checks a copy against its file, and spots
 * $ORIGIN in a search path text. search_path_tag_offsets is the one reading that both
 * without_search_paths and search_paths_set_aside rest on, so a copy is checked at the same
 * offsets it was made at.
 */
#include "platform/loader/elf_search_path.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/loader/elf_program_headers.hpp"

namespace bv::platform {
namespace {

// Keeps the set-aside tag strictly inside the operating system's tag range, clear of both bounds.
static_assert(kSetAsideSearchPathTag > DT_LOOS && kSetAsideSearchPathTag < DT_HIOS);

using Bytes = std::span<const std::uint8_t>;
using elf::read_at;
constexpr std::uint64_t kEntry = sizeof(Elf64_Dyn);

// Whether [start, start + size) and [other, other + other_size) share an address; sizes may be
// as large as the file says (no sum is formed that could wrap).
bool overlap(std::uint64_t start, std::uint64_t size, std::uint64_t other,
             std::uint64_t other_size) {
    if (size == 0 || other_size == 0)
        return false;
    // Measures the gap from the lower start only. Example: start 10, size 5 and other 14 gives 4 <
    // 5, so they overlap; other 15 gives 5 < 5, so they do not.
    return start <= other ? other - start < size : start - other < other_size;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> search_path_tag_offsets(Bytes file) {
    const auto headers = elf::read_program_headers(file);
    if (!headers)
        return std::nullopt;
    std::vector<std::uint64_t> offsets;
    const auto dynamic = elf::dynamic_section(file, *headers);
    if (!dynamic)
        return std::nullopt;
    if (!*dynamic)
        return offsets;
    const std::uint64_t start = (*dynamic)->offset;
    const std::uint64_t bytes = (*dynamic)->entries * kEntry;
    // Steps one Elf64_Dyn at a time, so `at` is each entry's first byte, its tag word, and the
    // offsets come out ascending.
    for (std::uint64_t at = start; at < start + bytes; at += kEntry) {
        const auto entry = read_at<Elf64_Dyn>(file, at);
        if (!entry)
            return std::nullopt;
        if (entry->d_tag == DT_RPATH || entry->d_tag == DT_RUNPATH)
            offsets.push_back(at);
    }
    // A copy is rewritten in place: the section's bytes must be one segment's alone, even where
    // another maps the same bytes there, and must not lie over the headers that say where it is.
    const std::uint64_t vaddr = *headers->dynamic_vaddr;
    // Counts segments whose memory extent (memsz, not filesz) meets the section's addresses;
    // exactly one may.
    std::size_t mapping = 0;
    for (const elf::LoadSegment& load : headers->loads)
        mapping += overlap(load.vaddr, load.memsz, vaddr, bytes) ? 1 : 0;
    // The ELF header starts at offset 0.
    if (mapping != 1 || overlap(start, bytes, 0, sizeof(Elf64_Ehdr)) ||
        overlap(start, bytes, headers->table_offset, headers->table_bytes)) {
        return std::nullopt;
    }
    return offsets;
}

std::optional<std::vector<std::uint8_t>> without_search_paths(Bytes file) {
    const auto offsets = search_path_tag_offsets(file);
    if (!offsets)
        return std::nullopt;
    std::vector<std::uint8_t> copy(file.begin(), file.end());
    // The copy has the file's size, so every offset read from the file also lies in it.
    for (std::uint64_t offset : *offsets)
        std::memcpy(copy.data() + offset, &kSetAsideSearchPathTag, sizeof kSetAsideSearchPathTag);
    return copy;
}

bool search_paths_set_aside(Bytes file, Bytes copy) {
    const auto offsets = search_path_tag_offsets(file);
    if (!offsets || copy.size() != file.size())
        return false;
    // `at` is the first byte after the last tag word checked. Example: offsets 100 and 116 compare
    // [0, 100), then [108, 116), then [124, end).
    std::uint64_t at = 0;
    for (std::uint64_t offset : *offsets) {
        const auto tag = read_at<std::int64_t>(copy, offset);
        if (!tag || *tag != kSetAsideSearchPathTag ||
            !std::equal(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(offset),
                        copy.begin() + static_cast<std::ptrdiff_t>(at))) {
            return false;
        }
        at = offset + sizeof(std::int64_t);
    }
    return std::equal(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(),
                      copy.begin() + static_cast<std::ptrdiff_t>(at));
}

bool holds_origin(const std::string& text) {
    for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        const std::string_view rest = std::string_view(text).substr(at + 1);
        if (rest.starts_with("{ORIGIN}"))
            return true;
        // Example: "$ORIGIN/lib" counts, since '/' ends the name; "$ORIGINAL" does not, since 'A'
        // continues it; size 6 means the text ends right after.
        if (rest.starts_with("ORIGIN") &&
            (rest.size() == 6 ||
             !(std::isalnum(static_cast<unsigned char>(rest[6])) != 0 || rest[6] == '_'))) {
            return true;
        }
    }
    return false;
}

}  // namespace bv::platform
