// Where the dynamic linker reads a range of a library's addresses from, read from its bytes. Any
// bytes: the verdict is stable, and wherever a range (the dynamic section, or a range inside a
// segment chosen by the input's last bytes) is placed in the file, a model of glibc's mapping (each
// PT_LOAD segment mapped by whole pages in the order of the table, each over the ones before, a
// segment of size 0 inside a page mapping that page, its memory past its file bytes zeroed) shows
// exactly those file bytes at those addresses; a range is said to be remapped only where at least
// two segments' pages meet it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/loader/elf_program_headers.hpp"

namespace {

using bv::fuzz::check;
namespace elf = bv::platform::elf;
constexpr std::uint64_t kPage = 0x1000;

// A segment's pages as glibc maps them: from its address rounded down to a page to its end rounded
// up, a segment of size 0 inside a page taking that page.
std::uint64_t pages_first(const elf::LoadSegment& s) {
    return s.vaddr & ~(kPage - 1);
}
std::uint64_t pages_end(std::uint64_t vaddr, std::uint64_t size) {
    return (vaddr + size + kPage - 1) & ~(kPage - 1);
}

// The byte glibc's mapping shows at `address`; none where nothing is mapped or the file ends. glibc
// maps a segment's file pages (to its file bytes' end rounded up) from the file, then zeroes from
// its file bytes' end to its memory's end, or that page's end, whichever comes first, and maps
// zeroed pages past that.
std::optional<std::uint8_t> mapped_byte(std::span<const std::uint8_t> file,
                                        const std::vector<elf::LoadSegment>& loads,
                                        std::uint64_t address) {
    std::optional<std::uint8_t> shown;
    for (const elf::LoadSegment& s : loads) {
        const std::uint64_t first = pages_first(s);
        if (address < first || address >= pages_end(s.vaddr, s.memsz))
            continue;
        const std::uint64_t file_end = s.vaddr + s.filesz;
        const std::uint64_t memory_end = s.vaddr + s.memsz;
        const bool zeroed = address >= pages_end(s.vaddr, s.filesz) ||
                            (memory_end > file_end && address >= file_end && address < memory_end);
        if (zeroed) {
            shown = 0;
            continue;
        }
        const std::uint64_t at = (s.offset & ~(kPage - 1)) + (address - first);
        shown = at < file.size() ? std::optional<std::uint8_t>(file[at]) : std::nullopt;
    }
    return shown;
}

std::size_t pages_meeting(const std::vector<elf::LoadSegment>& loads, std::uint64_t vaddr,
                          std::uint64_t size) {
    const std::uint64_t first = vaddr & ~(kPage - 1);
    const std::uint64_t end = pages_end(vaddr, size);
    std::size_t meeting = 0;
    for (const elf::LoadSegment& s : loads)
        meeting += pages_first(s) < end && first < pages_end(s.vaddr, s.memsz) ? 1 : 0;
    return meeting;
}

void check_range(std::span<const std::uint8_t> file, const elf::ProgramHeaders& headers,
                 std::uint64_t vaddr, std::uint64_t size) {
    const auto placed = elf::file_offset_of(headers, vaddr, size, kPage);
    check(placed == elf::file_offset_of(headers, vaddr, size, kPage), "the verdict is stable");
    if (!placed) {
        check(placed.error() != elf::MapFault::remapped ||
                  pages_meeting(headers.loads, vaddr, size) >= 2,
              "a range is remapped only where two segments' pages meet it");
        return;
    }
    check(*placed <= file.size() && size <= file.size() - *placed, "a range lies in the file");
    // Its first and last bytes, and some between.
    for (std::uint64_t step = 0; step < size; step += 1 + size / 16) {
        check(mapped_byte(file, headers.loads, vaddr + step) == file[*placed + step],
              "the mapping shows the file's bytes where a range is placed");
    }
    check(mapped_byte(file, headers.loads, vaddr + size - 1) == file[*placed + size - 1],
          "the mapping shows the file's last byte of a range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto headers = elf::read_program_headers(file, kPage);
    check(headers.has_value() == elf::read_program_headers(file, kPage).has_value(),
          "the verdict is stable");
    if (!headers)
        return 0;
    const auto dynamic = elf::dynamic_section(file, *headers, kPage);
    if (dynamic && *dynamic) {
        check((*dynamic)->entries > 0, "a dynamic section ends with its DT_NULL");
        check_range(file, *headers, *headers->dynamic_vaddr, (*dynamic)->entries * 16);
    }
    // A range inside a segment, chosen by the last bytes.
    if (!headers->loads.empty() && size >= 4) {
        const elf::LoadSegment& s = headers->loads[data[size - 1] % headers->loads.size()];
        const std::uint64_t into = (std::uint64_t{data[size - 2]} << 8 | data[size - 3]);
        const std::uint64_t length = 1 + data[size - 4] % 64;
        if (s.memsz > 0)
            check_range(file, *headers, s.vaddr + into % s.memsz, length);
    }
    return 0;
}
