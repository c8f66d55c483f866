/*
 * Reads a shared object's program header table and turns virtual addresses into file offsets, the
 * way glibc maps PT_LOAD segments page by page. read_program_headers checks the header and every
 * PT_LOAD once, so later page arithmetic cannot wrap. file_offset_of and dynamic_section then work
 * only from the ProgramHeaders it returns. A range gets an offset only when every segment touching
 * its pages backs it from the same file position; otherwise it is refused as remapped.
 */
#include "platform/loader/elf_program_headers.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace bv::platform::elf {
namespace {

// Elf64 structs are read in native layout and only ELFDATA2LSB files are accepted, so a big-endian
// host would misread every field.
static_assert(std::endian::native == std::endian::little, "the reader reads little-endian ELF");
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine is known for this architecture"
#endif

using Bytes = std::span<const std::uint8_t>;
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// PN_XNUM is refused because the real count would sit in section header 0, which this reader never
// reads.
bool is_our_kind(const Elf64_Ehdr& header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_ident[EI_VERSION] == EV_CURRENT && header.e_type == ET_DYN &&
           header.e_machine == kMachine && header.e_phentsize == sizeof(Elf64_Phdr) &&
           header.e_phnum != 0 && header.e_phnum != PN_XNUM;
}

// The pages a segment's memory takes, [first, end): from its address rounded down to a page to its
// end rounded up, as glibc maps it. A segment of no memory inside a page still takes that page
// (glibc maps it whole from the file); one at a page's start takes none. read_program_headers
// keeps every end from wrapping.
struct Pages {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// page must be a power of two. With 4096, vaddr 0x1234 and size 0x10 give [0x1000, 0x2000); vaddr
// 0x1000 and size 0 give the empty [0x1000, 0x1000).
Pages pages_of(std::uint64_t vaddr, std::uint64_t size, std::uint64_t page) {
    return {vaddr & ~(page - 1), (vaddr + size + page - 1) & ~(page - 1)};
}

// Empty page ranges meet nothing, so a zero-memory segment at a page start never counts against a
// range.
bool meet(const Pages& a, const Pages& b) {
    return a.first < a.end && b.first < b.end && a.first < b.end && b.first < a.end;
}

// Whether the segment's file bytes hold [vaddr, vaddr + size).
bool holds(const LoadSegment& segment, std::uint64_t vaddr, std::uint64_t size) {
    // Compared as differences so vaddr + size is never computed and cannot wrap.
    return vaddr >= segment.vaddr && size <= segment.filesz &&
           vaddr - segment.vaddr <= segment.filesz - size;
}

}  // namespace

std::uint64_t mapped_page_size() {
    // Computed once per process; a failing sysconf falls back to 4096.
    static const std::uint64_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uint64_t>(size) : std::uint64_t{4096};
    }();
    return page;
}

std::expected<ProgramHeaders, MapFault> read_program_headers(Bytes file, std::uint64_t page) {
    const auto header = read_at<Elf64_Ehdr>(file, 0);
    if (!header || !is_our_kind(*header) || page == 0 || !std::has_single_bit(page))
        return std::unexpected(MapFault::unreadable);
    ProgramHeaders headers;
    headers.table_offset = header->e_phoff;
    headers.table_bytes = static_cast<std::uint64_t>(header->e_phnum) * sizeof(Elf64_Phdr);
    if (header->e_phoff > file.size() || headers.table_bytes > file.size() - header->e_phoff)
        return std::unexpected(MapFault::unreadable);
    for (std::uint16_t i = 0; i < header->e_phnum; ++i) {
        const auto entry = read_at<Elf64_Phdr>(
            file, header->e_phoff + static_cast<std::uint64_t>(i) * sizeof(Elf64_Phdr));
        if (!entry)
            return std::unexpected(MapFault::unreadable);
        if (entry->p_type == PT_LOAD) {
            // Keeps file bytes inside the file and vaddr + memsz + page below 2^64, as pages_of
            // needs. It refuses address and offset that differ by other than whole pages.
            if (entry->p_offset > file.size() || entry->p_filesz > file.size() - entry->p_offset ||
                entry->p_filesz > entry->p_memsz || entry->p_memsz > kMost - page ||
                entry->p_vaddr > kMost - page - entry->p_memsz ||
                ((entry->p_vaddr - entry->p_offset) & (page - 1)) != 0) {
                return std::unexpected(MapFault::unreadable);
            }
            headers.loads.push_back(
                {entry->p_vaddr, entry->p_offset, entry->p_filesz, entry->p_memsz});
        } else if (entry->p_type == PT_DYNAMIC) {
            // A second PT_DYNAMIC is refused rather than picking one.
            if (headers.dynamic_vaddr)
                return std::unexpected(MapFault::unreadable);
            headers.dynamic_vaddr = entry->p_vaddr;
        }
    }
    return headers;
}

std::expected<std::uint64_t, MapFault> file_offset_of(const ProgramHeaders& headers,
                                                      std::uint64_t vaddr, std::uint64_t size,
                                                      std::uint64_t page) {
    // Zero size and ranges that would wrap once rounded up are refused first.
    if (size == 0 || page == 0 || !std::has_single_bit(page) || size > kMost - page ||
        vaddr > kMost - page - size) {
        return std::unexpected(MapFault::unreadable);
    }
    const Pages range = pages_of(vaddr, size, page);
    std::optional<std::uint64_t> offset;
    bool met_otherwise = false;
    for (const LoadSegment& segment : headers.loads) {
        if (!meet(pages_of(segment.vaddr, segment.memsz, page), range))
            continue;
        // A segment sharing a page with the range without backing it from its file bytes puts
        // other bytes on that page.
        if (!holds(segment, vaddr, size)) {
            met_otherwise = true;
            continue;
        }
        const std::uint64_t here = segment.offset + (vaddr - segment.vaddr);
        // Holders placing the range at different file offsets also disagree; the first offset is
        // kept, but the result is refused below.
        if (offset && *offset != here)
            met_otherwise = true;
        offset = offset.value_or(here);
    }
    // No holder gives unreadable; any other segment meeting the pages gives remapped, even when a
    // holder exists.
    if (!offset)
        return std::unexpected(MapFault::unreadable);
    if (met_otherwise)
        return std::unexpected(MapFault::remapped);
    return *offset;
}

std::expected<std::optional<DynamicSection>, MapFault> dynamic_section(
    Bytes file, const ProgramHeaders& headers, std::uint64_t page) {
    if (!headers.dynamic_vaddr)
        return std::optional<DynamicSection>{};
    const std::uint64_t vaddr = *headers.dynamic_vaddr;
    // The entries up to DT_NULL, in the file bytes of a segment that holds the first one.
    std::uint64_t available = 0;
    // The most file bytes from the first entry to a holding segment's end; the DT_NULL scan may
    // not pass it.
    for (const LoadSegment& segment : headers.loads) {
        if (holds(segment, vaddr, sizeof(Elf64_Dyn)))
            available = std::max(available, segment.filesz - (vaddr - segment.vaddr));
    }
    const auto start = file_offset_of(headers, vaddr, sizeof(Elf64_Dyn), page);
    if (!start)
        return std::unexpected(start.error());
    std::uint64_t entries = 0;
    // entries counts DT_NULL too: a section starting with DT_NULL gives 1.
    for (bool ended = false; !ended; ++entries) {
        if (available / sizeof(Elf64_Dyn) <= entries)
            return std::unexpected(MapFault::unreadable);
        const auto entry = read_at<Elf64_Dyn>(file, *start + entries * sizeof(Elf64_Dyn));
        if (!entry)
            return std::unexpected(MapFault::unreadable);
        ended = entry->d_tag == DT_NULL;
    }
    // The whole of it as the linker maps it.
    const auto whole = file_offset_of(headers, vaddr, entries * sizeof(Elf64_Dyn), page);
    // The whole counted section, not just its first entry, must escape remapping.
    if (!whole)
        return std::unexpected(whole.error());
    return DynamicSection{*whole, entries};
}

}  // namespace bv::platform::elf
