// The program headers of a shared library, read from its bytes as untrusted input, and where the
// dynamic linker reads a range of addresses from once it has mapped the file: one reading for
// every reader of a library's dynamic section (elf_dependencies.hpp,
// elf_search_path.hpp).
//
// glibc maps each PT_LOAD segment by whole pages, in the order of the program headers, each over
// whatever an earlier one mapped there: the page that holds a segment's first byte comes from the
// file from the page-aligned offset below the segment's, and so a later segment whose pages meet an
// address puts its own bytes there, whatever the segment that holds the address by its exact
// extent says. A segment's pages run from its address rounded down to a page to its end rounded
// up, so a segment of size 0 at an address inside a page maps that whole page. So a range is read
// from the file only where every segment whose pages meet it maps it from the same file bytes;
// where two segments map it from different bytes, what the linker reads there is not what a reader
// of the file would see.
//
// Promises:
// - Only an ELF file of this machine's class, byte order and architecture, of type ET_DYN, with
//   a program header table inside the file, is read; a PT_LOAD segment whose file bytes leave the
//   file, that is larger in the file than in memory, or whose address and offset differ within a
//   page (glibc refuses to map it), and a second PT_DYNAMIC, give nothing.
// - A range is placed in the file only when it lies in the file bytes of a segment, and every
//   segment whose pages meet its pages maps it from those very file bytes (remapped otherwise).
// - The dynamic section runs from the PT_DYNAMIC address to its first DT_NULL, which must lie in
//   the same segment's file bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace bv::platform::elf {

// A value of type T at `offset` of a file's bytes, copied out (no alignment is assumed); none when
// it does not lie wholly in the file.
template <typename T>
std::optional<T> read_at(std::span<const std::uint8_t> file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// Why a library's bytes cannot be read as the dynamic linker reads them.
enum class MapFault {
    unreadable,  // no library of this machine, or something that leaves the file
    remapped,    // another segment's pages map other bytes over the range
};

// A PT_LOAD segment: where it lies in memory and in the file.
struct LoadSegment {
    std::uint64_t vaddr = 0;
    std::uint64_t offset = 0;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;
};

struct ProgramHeaders {
    std::uint64_t table_offset = 0;  // the program header table in the file
    std::uint64_t table_bytes = 0;
    std::vector<LoadSegment> loads;              // in the order of the table
    std::optional<std::uint64_t> dynamic_vaddr;  // PT_DYNAMIC's address
};

// The page size glibc maps by in this process.
std::uint64_t mapped_page_size();

std::expected<ProgramHeaders, MapFault> read_program_headers(
    std::span<const std::uint8_t> file, std::uint64_t page = mapped_page_size());

// The file offset of the `size` bytes (at least one) the dynamic linker reads at `vaddr`.
std::expected<std::uint64_t, MapFault> file_offset_of(const ProgramHeaders& headers,
                                                      std::uint64_t vaddr, std::uint64_t size,
                                                      std::uint64_t page = mapped_page_size());

// The dynamic section as the linker reads it: its file offset and its entries, DT_NULL included.
struct DynamicSection {
    std::uint64_t offset = 0;
    std::uint64_t entries = 0;
};

// None when the file has no PT_DYNAMIC.
std::expected<std::optional<DynamicSection>, MapFault> dynamic_section(
    std::span<const std::uint8_t> file, const ProgramHeaders& headers,
    std::uint64_t page = mapped_page_size());

}  // namespace bv::platform::elf
