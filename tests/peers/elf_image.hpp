// Small ELF shared-object images for the dependency reader's tests and fuzz seeds: an ELF header,
// one PT_LOAD over the whole file at a non-zero address (two when asked), one PT_DYNAMIC, the
// dynamic entries and a string table, which ends the file unless relocations follow it. The images
// are never loaded; they only have to read like the real thing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bv::test {

struct ElfImageShape {
    std::optional<std::string> soname = std::nullopt;
    // DT_NEEDED entries, in order.
    std::vector<std::string> needed = {};
    // A DT_RUNPATH entry, after the names.
    std::optional<std::string> runpath = std::nullopt;
    // A DT_RPATH entry, after that.
    std::optional<std::string> rpath = std::nullopt;
    // Further entries, after the names: {tag, value}. A DT_STRTAB or DT_STRSZ given here takes
    // the place of the image's own.
    std::vector<std::pair<std::int64_t, std::uint64_t>> extra = {};
    // Whether the image has a dynamic section at all.
    bool dynamic = true;
    // Whether a second PT_LOAD maps the whole file again at the same address, so that no one
    // segment alone says which bytes hold the dynamic section.
    bool overlapping_load = false;
    // Relocations naming dlopen, {type, offset}: with them the image carries a symbol table
    // (a null symbol, then dlopen) and a RELA table after its string table, which then no longer
    // ends the file.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> dlopen_relocations = {};
    // Entries naming a string of their own, {tag, text}, after the DT_NEEDED entries.
    std::vector<std::pair<std::int64_t, std::string>> named = {};
};

// The address the image's PT_LOAD maps its first byte to.
inline constexpr std::uint64_t kElfImageBase = 0x200000;

std::vector<std::uint8_t> elf_image(const ElfImageShape& shape);

}  // namespace bv::test
