/*
 * Reads a 64-bit little-endian shared object of this machine from its bytes and collects what it
 * asks of the dynamic linker: its DT_SONAME, its DT_RPATH and DT_RUNPATH texts, the names of its
 * DT_NEEDED, DT_FILTER and DT_AUXILIARY entries, and every relocation slot bound to the symbol
 * "dlopen". read_elf_dependencies checks the header, gathers the PT_LOAD segments and the single
 * PT_DYNAMIC, then finds the dynamic section, string table, relocation tables and symbol table by
 * virtual address through place_of. Every offset and size is checked against the file without
 * forming a sum that could wrap. Any failed bound, repeated tag or unterminated name makes the
 * whole answer nullopt. A file with no PT_DYNAMIC, or one that names nothing and relocates
 * nothing, gives an empty result.
 */
#include "platform/elf_dependencies.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace bv::platform {
namespace {

// Fields are copied with memcpy in host byte order, so only a little-endian host reads ELFDATA2LSB
// files correctly.
static_assert(std::endian::native == std::endian::little, "the reader reads little-endian ELF");
#if defined(__x86_64__)
// Relocation type numbers differ per machine, so the three address-storing types are chosen
// together with the e_machine value a file must carry.
constexpr std::uint16_t kMachine = EM_X86_64;
// The relocations that store a symbol's address: absolute, GOT entry, PLT entry.
constexpr std::uint32_t kAbsolute = R_X86_64_64;
constexpr std::uint32_t kGotEntry = R_X86_64_GLOB_DAT;
constexpr std::uint32_t kPltEntry = R_X86_64_JUMP_SLOT;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
constexpr std::uint32_t kAbsolute = R_AARCH64_ABS64;
constexpr std::uint32_t kGotEntry = R_AARCH64_GLOB_DAT;
constexpr std::uint32_t kPltEntry = R_AARCH64_JUMP_SLOT;
#else
#error "no ELF machine is known for this architecture"
#endif

using Bytes = std::span<const std::uint8_t>;

// Copies a T with no alignment demand. The bound is written as a subtraction so a huge offset
// cannot wrap; for example, a 64-byte file with offset 60 and an 8-byte T gives 4 < 8, so none.
template <typename T>
std::optional<T> read_at(Bytes file, std::uint64_t offset) {
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// A PT_LOAD segment's file-backed part.
struct Segment {
    std::uint64_t vaddr;
    std::uint64_t offset;
    std::uint64_t filesz;
    std::uint64_t memsz;
};

// Where an address is mapped from: its file offset and the bytes of its segment from there on.
struct Place {
    std::uint64_t offset;
    std::uint64_t available;
};

// The first segment whose file-backed part holds vaddr. An address past filesz (zero-filled
// memory) has no file bytes, so it gives none. Example: a segment at vaddr 0x1000, offset 0x800,
// filesz 0x200 maps vaddr 0x1100 to offset 0x900 with 0x100 bytes available.
std::optional<Place> place_of(const std::vector<Segment>& loads, std::uint64_t vaddr) {
    for (const Segment& s : loads) {
        if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz)
            return Place{s.offset + (vaddr - s.vaddr), s.filesz - (vaddr - s.vaddr)};
    }
    return std::nullopt;
}

// PN_XNUM is refused because the true count would then sit in section header 0, which is never
// read. An e_phentsize other than the struct size would misread every entry.
bool is_our_kind(const Elf64_Ehdr& header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
           header.e_ident[EI_VERSION] == EV_CURRENT && header.e_type == ET_DYN &&
           header.e_machine == kMachine && header.e_phentsize == sizeof(Elf64_Phdr) &&
           header.e_phnum != 0 && header.e_phnum != PN_XNUM;
}

}  // namespace

std::optional<ElfDependencies> read_elf_dependencies(Bytes file) {
    const auto header = read_at<Elf64_Ehdr>(file, 0);
    if (!header || !is_our_kind(*header))
        return std::nullopt;

    // At most 65535 entries of 56 bytes each, so the product cannot overflow.
    const std::uint64_t table_bytes =
        static_cast<std::uint64_t>(header->e_phnum) * sizeof(Elf64_Phdr);
    if (header->e_phoff > file.size() || table_bytes > file.size() - header->e_phoff)
        return std::nullopt;
    std::vector<Segment> loads;
    std::optional<Elf64_Phdr> dynamic;
    for (std::uint16_t i = 0; i < header->e_phnum; ++i) {
        const auto entry = read_at<Elf64_Phdr>(
            file, header->e_phoff + static_cast<std::uint64_t>(i) * sizeof(Elf64_Phdr));
        if (!entry)
            return std::nullopt;
        // Each file part is kept inside the file, so every Place built from these segments stays
        // inside it too.
        if (entry->p_type == PT_LOAD) {
            if (entry->p_offset > file.size() || entry->p_filesz > file.size() - entry->p_offset)
                return std::nullopt;
            loads.push_back({entry->p_vaddr, entry->p_offset, entry->p_filesz, entry->p_memsz});
        } else if (entry->p_type == PT_DYNAMIC) {
            if (dynamic)
                return std::nullopt;
            dynamic = entry;
        }
    }
    ElfDependencies result;
    // No dynamic section means nothing is asked of the linker: an empty result, not a failure.
    if (!dynamic)
        return result;

    // The dynamic section as it is mapped, up to its DT_NULL.
    const auto dynamic_place = place_of(loads, dynamic->p_vaddr);
    if (!dynamic_place)
        return std::nullopt;
    // Bounded by both the segment's file bytes from that address and p_filesz; integer division
    // drops a trailing partial entry.
    const std::uint64_t entries =
        std::min(dynamic_place->available, dynamic->p_filesz) / sizeof(Elf64_Dyn);
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> soname, strtab, strsz, rpath, runpath;
    std::optional<std::uint64_t> rela, relasz, relaent, jmprel, pltrelsz, pltrel, symtab, syment;
    bool ended = false;
    // Stores the first value and returns false on a repeat, which the callers turn into a refusal.
    const auto once = [](std::optional<std::uint64_t>& slot, std::uint64_t value) {
        if (slot)
            return false;
        slot = value;
        return true;
    };
    for (std::uint64_t i = 0; i < entries && !ended; ++i) {
        const auto entry = read_at<Elf64_Dyn>(file, dynamic_place->offset + i * sizeof(Elf64_Dyn));
        if (!entry)
            return std::nullopt;
        const std::uint64_t value = entry->d_un.d_val;
        switch (entry->d_tag) {
            case DT_NULL:
                ended = true;
                break;
            // Filtees are kept in the same list as needed libraries, in the order of the dynamic
            // section.
            case DT_NEEDED:
            case DT_FILTER:
            case DT_AUXILIARY:
                needed.push_back(value);
                break;
            case DT_SONAME:
                if (!once(soname, value))
                    return std::nullopt;
                break;
            case DT_RPATH:
                if (!once(rpath, value))
                    return std::nullopt;
                break;
            case DT_RUNPATH:
                if (!once(runpath, value))
                    return std::nullopt;
                break;
            case DT_STRTAB:
                if (!once(strtab, value))
                    return std::nullopt;
                break;
            case DT_STRSZ:
                if (!once(strsz, value))
                    return std::nullopt;
                break;
            case DT_RELA:
            case DT_RELASZ:
            case DT_RELAENT:
            case DT_JMPREL:
            case DT_PLTRELSZ:
            case DT_PLTREL:
            case DT_SYMTAB:
            case DT_SYMENT: {
                // Only these eight tags reach this point, so the last branch is DT_SYMENT.
                std::optional<std::uint64_t>& slot = entry->d_tag == DT_RELA       ? rela
                                                     : entry->d_tag == DT_RELASZ   ? relasz
                                                     : entry->d_tag == DT_RELAENT  ? relaent
                                                     : entry->d_tag == DT_JMPREL   ? jmprel
                                                     : entry->d_tag == DT_PLTRELSZ ? pltrelsz
                                                     : entry->d_tag == DT_PLTREL   ? pltrel
                                                     : entry->d_tag == DT_SYMTAB   ? symtab
                                                                                   : syment;
                if (!once(slot, value))
                    return std::nullopt;
                break;
            }
            default:
                break;
        }
    }
    // A table that reaches its bounds without DT_NULL is refused rather than read as complete.
    if (!ended)
        return std::nullopt;
    // The relocation tables as the linker reads them: RELA entries of their own size, the PLT's
    // table of the RELA kind.
    if ((relaent && *relaent != sizeof(Elf64_Rela)) || (syment && *syment != sizeof(Elf64_Sym)) ||
        (jmprel && (!pltrel || *pltrel != DT_RELA || !pltrelsz)) || (rela && !relasz)) {
        return std::nullopt;
    }
    // relocates is true only when a RELA or PLT table has bytes. A file with nothing to name and
    // nothing to relocate needs no string table, so it returns empty before DT_STRTAB is demanded.
    const bool relocates = (rela && *relasz > 0) || (jmprel && *pltrelsz > 0);
    if (needed.empty() && !soname && !rpath && !runpath && !relocates)
        return result;

    // The string table as it is mapped; every name ends inside it.
    if (!strtab || !strsz)
        return std::nullopt;
    // The whole strsz must lie within the string table's segment file bytes, so name_at never
    // leaves the file.
    const auto table = place_of(loads, *strtab);
    if (!table || *strsz > table->available)
        return std::nullopt;
    // A name must start below strsz and reach a NUL before strsz. For example, with strsz 10 and
    // offset 7, if bytes 7 to 9 hold no NUL the name is refused.
    const auto name_at = [&](std::uint64_t offset) -> std::optional<std::string> {
        if (offset >= *strsz)
            return std::nullopt;
        const auto* begin = file.data() + table->offset + offset;
        const auto* end = file.data() + table->offset + *strsz;
        const auto* nul = std::find(begin, end, std::uint8_t{0});
        if (nul == end)
            return std::nullopt;
        return std::string(begin, nul);
    };
    if (soname) {
        result.soname = name_at(*soname);
        if (!result.soname)
            return std::nullopt;
    }
    // rpath is always pushed before runpath, whatever their order in the section.
    for (const auto& path : {rpath, runpath}) {
        if (!path)
            continue;
        auto text = name_at(*path);
        if (!text)
            return std::nullopt;
        result.search_paths.push_back(std::move(*text));
    }
    for (std::uint64_t offset : needed) {
        auto name = name_at(offset);
        if (!name)
            return std::nullopt;
        result.needed.push_back(std::move(*name));
    }

    // Every relocation that names dlopen, in the order the linker applies them.
    const auto in_memory = [&](std::uint64_t vaddr) {
        return std::any_of(loads.begin(), loads.end(), [&](const Segment& s) {
            return vaddr >= s.vaddr && s.memsz >= sizeof(std::uint64_t) &&
                   vaddr - s.vaddr <= s.memsz - sizeof(std::uint64_t);
        });
    };
    // The table size must be whole Elf64_Rela entries, and all of it must be file bytes of the
    // segment holding its address.
    const auto read_table = [&](std::uint64_t address, std::uint64_t bytes) {
        if (bytes % sizeof(Elf64_Rela) != 0)
            return false;
        const auto place = place_of(loads, address);
        if (!place || bytes > place->available)
            return false;
        for (std::uint64_t at = 0; at < bytes; at += sizeof(Elf64_Rela)) {
            const auto rel = read_at<Elf64_Rela>(file, place->offset + at);
            if (!rel)
                return false;
            const std::uint64_t index = ELF64_R_SYM(rel->r_info);
            // Symbol index 0 names no symbol (as in relative relocations), so such entries are
            // skipped.
            if (index == 0)
                continue;
            // Keeps symtab + index * sizeof(Elf64_Sym) from wrapping. The symbol table has no size
            // tag, so each symbol is only checked to lie in a segment's file bytes.
            if (!symtab ||
                index > (std::numeric_limits<std::uint64_t>::max() - *symtab) / sizeof(Elf64_Sym)) {
                return false;
            }
            const auto symbol_place = place_of(loads, *symtab + index * sizeof(Elf64_Sym));
            if (!symbol_place || symbol_place->available < sizeof(Elf64_Sym))
                return false;
            const auto symbol = read_at<Elf64_Sym>(file, symbol_place->offset);
            if (!symbol)
                return false;
            const auto name = name_at(symbol->st_name);
            if (!name)
                return false;
            if (*name != "dlopen")
                continue;
            // A dlopen relocation of any other type, or one whose slot is outside mapped memory,
            // refuses the whole file.
            const std::uint32_t type = ELF64_R_TYPE(rel->r_info);
            if ((type != kAbsolute && type != kGotEntry && type != kPltEntry) ||
                !in_memory(rel->r_offset)) {
                return false;
            }
            // Only the absolute type adds its addend to the stored address; GOT and PLT entries
            // store the bare symbol address, so their addend is recorded as zero.
            result.dlopen_slots.push_back(
                {rel->r_offset, type == kAbsolute ? rel->r_addend : std::int64_t{0}});
        }
        return true;
    };
    // A failure in either table discards everything gathered so far.
    if ((rela && !read_table(*rela, *relasz)) || (jmprel && !read_table(*jmprel, *pltrelsz)))
        return std::nullopt;
    return result;
}

}  // namespace bv::platform
