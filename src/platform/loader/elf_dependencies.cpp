#include "platform/loader/elf_dependencies.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/loader/elf_program_headers.hpp"

namespace bv::platform {
namespace {

#if defined(__x86_64__)
// The relocations that store a symbol's address: absolute, GOT entry, PLT entry.
constexpr std::uint32_t kAbsolute = R_X86_64_64;
constexpr std::uint32_t kGotEntry = R_X86_64_GLOB_DAT;
constexpr std::uint32_t kPltEntry = R_X86_64_JUMP_SLOT;
#elif defined(__aarch64__)
constexpr std::uint32_t kAbsolute = R_AARCH64_ABS64;
constexpr std::uint32_t kGotEntry = R_AARCH64_GLOB_DAT;
constexpr std::uint32_t kPltEntry = R_AARCH64_JUMP_SLOT;
#else
#error "no ELF machine is known for this architecture"
#endif

using Bytes = std::span<const std::uint8_t>;
using elf::read_at;

}  // namespace

std::optional<ElfDependencies> read_elf_dependencies(Bytes file, ElfReadRefusal* why) {
    const auto refuse = [&](ElfReadFault fault, std::string_view entry = {}) {
        if (why != nullptr)
            *why = ElfReadRefusal{fault, std::string(entry)};
        return std::nullopt;
    };
    const auto headers = elf::read_program_headers(file);
    if (!headers)
        return refuse(ElfReadFault::unreadable);
    ElfDependencies result;
    const auto dynamic = elf::dynamic_section(file, *headers);
    if (!dynamic) {
        return refuse(dynamic.error() == elf::MapFault::remapped ? ElfReadFault::remapped
                                                                 : ElfReadFault::unreadable);
    }
    if (!*dynamic)
        return result;
    // Where a range of addresses is read from; none (the fault in `mapped`) when it cannot be.
    std::optional<elf::MapFault> mapped;
    const auto place_of = [&](std::uint64_t vaddr,
                              std::uint64_t size) -> std::optional<std::uint64_t> {
        const auto offset = elf::file_offset_of(*headers, vaddr, size);
        if (!offset) {
            mapped = offset.error();
            return std::nullopt;
        }
        return *offset;
    };
    const auto refuse_unplaced = [&] {
        return refuse(mapped == elf::MapFault::remapped ? ElfReadFault::remapped
                                                        : ElfReadFault::unreadable);
    };

    const std::uint64_t entries = (*dynamic)->entries;
    std::vector<std::uint64_t> needed, auxiliary;
    std::optional<std::uint64_t> soname, strtab, strsz, rpath, runpath;
    std::optional<std::uint64_t> rela, relasz, relaent, jmprel, pltrelsz, pltrel, symtab, syment;
    bool ended = false;
    // The name of a tag the linker reads once, when it is there twice.
    std::string_view repeated;
    const auto once = [&](std::optional<std::uint64_t>& slot, std::uint64_t value,
                          std::string_view tag) {
        if (slot) {
            repeated = tag;
            return false;
        }
        slot = value;
        return true;
    };
    for (std::uint64_t i = 0; i < entries && !ended; ++i) {
        const auto entry = read_at<Elf64_Dyn>(file, (*dynamic)->offset + i * sizeof(Elf64_Dyn));
        if (!entry)
            return refuse(ElfReadFault::unreadable);
        const std::uint64_t value = entry->d_un.d_val;
        switch (entry->d_tag) {
            case DT_NULL:
                ended = true;
                break;
            case DT_NEEDED:
            case DT_FILTER:
                needed.push_back(value);
                break;
            case DT_AUXILIARY:
                auxiliary.push_back(value);
                break;
            case DT_SONAME:
                if (!once(soname, value, "DT_SONAME"))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            case DT_RPATH:
                if (!once(rpath, value, "DT_RPATH"))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            case DT_RUNPATH:
                if (!once(runpath, value, "DT_RUNPATH"))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            case DT_STRTAB:
                if (!once(strtab, value, "DT_STRTAB"))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            case DT_STRSZ:
                if (!once(strsz, value, "DT_STRSZ"))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            case DT_RELA:
            case DT_RELASZ:
            case DT_RELAENT:
            case DT_JMPREL:
            case DT_PLTRELSZ:
            case DT_PLTREL:
            case DT_SYMTAB:
            case DT_SYMENT: {
                static constexpr std::string_view kNames[] = {
                    "DT_RELA",     "DT_RELASZ", "DT_RELAENT", "DT_JMPREL",
                    "DT_PLTRELSZ", "DT_PLTREL", "DT_SYMTAB",  "DT_SYMENT"};
                const std::int64_t tags[] = {DT_RELA,     DT_RELASZ, DT_RELAENT, DT_JMPREL,
                                             DT_PLTRELSZ, DT_PLTREL, DT_SYMTAB,  DT_SYMENT};
                const std::string_view name =
                    kNames[std::find(std::begin(tags), std::end(tags), entry->d_tag) -
                           std::begin(tags)];
                std::optional<std::uint64_t>& slot = entry->d_tag == DT_RELA       ? rela
                                                     : entry->d_tag == DT_RELASZ   ? relasz
                                                     : entry->d_tag == DT_RELAENT  ? relaent
                                                     : entry->d_tag == DT_JMPREL   ? jmprel
                                                     : entry->d_tag == DT_PLTRELSZ ? pltrelsz
                                                     : entry->d_tag == DT_PLTREL   ? pltrel
                                                     : entry->d_tag == DT_SYMTAB   ? symtab
                                                                                   : syment;
                if (!once(slot, value, name))
                    return refuse(ElfReadFault::repeated_entry, repeated);
                break;
            }
            default:
                break;
        }
    }
    if (!ended)
        return refuse(ElfReadFault::unreadable);
    // The relocation tables as the linker reads them: RELA entries of their own size, the PLT's
    // table of the RELA kind.
    if ((relaent && *relaent != sizeof(Elf64_Rela)) || (syment && *syment != sizeof(Elf64_Sym)) ||
        (jmprel && (!pltrel || *pltrel != DT_RELA || !pltrelsz)) || (rela && !relasz)) {
        return refuse(ElfReadFault::unreadable);
    }
    const bool relocates = (rela && *relasz > 0) || (jmprel && *pltrelsz > 0);
    if (needed.empty() && auxiliary.empty() && !soname && !rpath && !runpath && !relocates)
        return result;

    // The string table as it is mapped; every name ends inside it.
    if (!strtab || !strsz)
        return refuse(ElfReadFault::unreadable);
    const auto table = place_of(*strtab, std::max<std::uint64_t>(*strsz, 1));
    if (!table)
        return refuse_unplaced();
    const auto name_at = [&](std::uint64_t offset) -> std::optional<std::string> {
        if (offset >= *strsz)
            return std::nullopt;
        const auto* begin = file.data() + *table + offset;
        const auto* end = file.data() + *table + *strsz;
        const auto* nul = std::find(begin, end, std::uint8_t{0});
        if (nul == end)
            return std::nullopt;
        return std::string(begin, nul);
    };
    if (soname) {
        result.soname = name_at(*soname);
        if (!result.soname)
            return refuse(ElfReadFault::unreadable);
    }
    for (const auto& path : {rpath, runpath}) {
        if (!path)
            continue;
        auto text = name_at(*path);
        if (!text)
            return refuse(ElfReadFault::unreadable);
        result.search_paths.push_back(std::move(*text));
    }
    for (auto [offsets, names] :
         {std::pair{&needed, &result.needed}, std::pair{&auxiliary, &result.auxiliary}}) {
        for (std::uint64_t offset : *offsets) {
            auto name = name_at(offset);
            if (!name)
                return refuse(ElfReadFault::unreadable);
            names->push_back(std::move(*name));
        }
    }

    // Every relocation that names dlopen, in the order the linker applies them.
    const auto& loads = headers->loads;
    const auto in_memory = [&](std::uint64_t vaddr) {
        return std::any_of(loads.begin(), loads.end(), [&](const elf::LoadSegment& s) {
            return vaddr >= s.vaddr && s.memsz >= sizeof(std::uint64_t) &&
                   vaddr - s.vaddr <= s.memsz - sizeof(std::uint64_t);
        });
    };
    const auto read_table = [&](std::uint64_t address, std::uint64_t bytes) {
        if (bytes % sizeof(Elf64_Rela) != 0)
            return false;
        if (bytes == 0)
            return true;
        const auto place = place_of(address, bytes);
        if (!place)
            return false;
        for (std::uint64_t at = 0; at < bytes; at += sizeof(Elf64_Rela)) {
            const auto rel = read_at<Elf64_Rela>(file, *place + at);
            if (!rel)
                return false;
            const std::uint64_t index = ELF64_R_SYM(rel->r_info);
            if (index == 0)
                continue;
            if (!symtab ||
                index > (std::numeric_limits<std::uint64_t>::max() - *symtab) / sizeof(Elf64_Sym)) {
                return false;
            }
            const auto symbol_place =
                place_of(*symtab + index * sizeof(Elf64_Sym), sizeof(Elf64_Sym));
            if (!symbol_place)
                return false;
            const auto symbol = read_at<Elf64_Sym>(file, *symbol_place);
            if (!symbol)
                return false;
            const auto name = name_at(symbol->st_name);
            if (!name)
                return false;
            if (*name != "dlopen")
                continue;
            const std::uint32_t type = ELF64_R_TYPE(rel->r_info);
            if ((type != kAbsolute && type != kGotEntry && type != kPltEntry) ||
                !in_memory(rel->r_offset)) {
                return false;
            }
            result.dlopen_slots.push_back(
                {rel->r_offset, type == kAbsolute ? rel->r_addend : std::int64_t{0}});
        }
        return true;
    };
    if ((rela && !read_table(*rela, *relasz)) || (jmprel && !read_table(*jmprel, *pltrelsz)))
        return refuse_unplaced();
    return result;
}

}  // namespace bv::platform
