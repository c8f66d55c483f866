#include "platform/loader/elf_dependencies.hpp"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <expected>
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

// What the dynamic section says, as the linker reads it: string table offsets of the names, and
// the addresses and sizes of the tables.
struct DynamicEntries {
    std::vector<std::uint64_t> needed, auxiliary;
    std::optional<std::uint64_t> soname, strtab, strsz, rpath, runpath;
    std::optional<std::uint64_t> rela, relasz, relaent, jmprel, pltrelsz, pltrel, symtab, syment;
};

// The tags the linker reads once: a second one is refused, not left to chance.
struct SingleTag {
    std::int64_t tag;
    std::string_view name;
    std::optional<std::uint64_t> DynamicEntries::*slot;
};
constexpr SingleTag kSingleTags[] = {
    {DT_SONAME, "DT_SONAME", &DynamicEntries::soname},
    {DT_RPATH, "DT_RPATH", &DynamicEntries::rpath},
    {DT_RUNPATH, "DT_RUNPATH", &DynamicEntries::runpath},
    {DT_STRTAB, "DT_STRTAB", &DynamicEntries::strtab},
    {DT_STRSZ, "DT_STRSZ", &DynamicEntries::strsz},
    {DT_RELA, "DT_RELA", &DynamicEntries::rela},
    {DT_RELASZ, "DT_RELASZ", &DynamicEntries::relasz},
    {DT_RELAENT, "DT_RELAENT", &DynamicEntries::relaent},
    {DT_JMPREL, "DT_JMPREL", &DynamicEntries::jmprel},
    {DT_PLTRELSZ, "DT_PLTRELSZ", &DynamicEntries::pltrelsz},
    {DT_PLTREL, "DT_PLTREL", &DynamicEntries::pltrel},
    {DT_SYMTAB, "DT_SYMTAB", &DynamicEntries::symtab},
    {DT_SYMENT, "DT_SYMENT", &DynamicEntries::syment},
};

// The dynamic section's entries up to its DT_NULL. A section that leaves the file or has no
// DT_NULL is unreadable; a tag the linker reads once that is there twice is named.
std::expected<DynamicEntries, ElfReadRefusal> read_dynamic_entries(
    Bytes file, const elf::DynamicSection& section) {
    DynamicEntries entries;
    for (std::uint64_t i = 0; i < section.entries; ++i) {
        const auto entry = read_at<Elf64_Dyn>(file, section.offset + i * sizeof(Elf64_Dyn));
        if (!entry)
            return std::unexpected(ElfReadRefusal{ElfReadFault::unreadable});
        const std::uint64_t value = entry->d_un.d_val;
        switch (entry->d_tag) {
            case DT_NULL:
                return entries;
            case DT_NEEDED:
            case DT_FILTER:
                entries.needed.push_back(value);
                continue;
            case DT_AUXILIARY:
                entries.auxiliary.push_back(value);
                continue;
            default:
                break;
        }
        const auto single = std::find_if(std::begin(kSingleTags), std::end(kSingleTags),
                                         [&](const SingleTag& s) { return s.tag == entry->d_tag; });
        if (single == std::end(kSingleTags))
            continue;
        auto& slot = entries.*(single->slot);
        if (slot)
            return std::unexpected(
                ElfReadRefusal{ElfReadFault::repeated_entry, std::string(single->name)});
        slot = value;
    }
    return std::unexpected(ElfReadRefusal{ElfReadFault::unreadable});
}

// Whether the relocation tables are laid out as the linker reads them: RELA entries of their own
// size, the PLT's table of the RELA kind.
bool relocation_tables_readable(const DynamicEntries& e) {
    return !((e.relaent && *e.relaent != sizeof(Elf64_Rela)) ||
             (e.syment && *e.syment != sizeof(Elf64_Sym)) ||
             (e.jmprel && (!e.pltrel || *e.pltrel != DT_RELA || !e.pltrelsz)) ||
             (e.rela && !e.relasz));
}

// Whether the library asks nothing of the linker by name: no name, no search path, and no
// relocation that could name dlopen.
bool asks_nothing(const DynamicEntries& e) {
    const bool relocates = (e.rela && *e.relasz > 0) || (e.jmprel && *e.pltrelsz > 0);
    return e.needed.empty() && e.auxiliary.empty() && !e.soname && !e.rpath && !e.runpath &&
           !relocates;
}

// Places ranges of addresses in the file as the linker maps them, and remembers why the last
// range could not be placed.
class AddressPlacer {
  public:
    explicit AddressPlacer(const elf::ProgramHeaders& headers) : headers_(headers) {}

    std::optional<std::uint64_t> place_of(std::uint64_t vaddr, std::uint64_t size) {
        const auto offset = elf::file_offset_of(headers_, vaddr, size);
        if (!offset) {
            mapped_ = offset.error();
            return std::nullopt;
        }
        return *offset;
    }

    // Why a read failed: remapped when a range was placed over by other bytes, else unreadable.
    ElfReadFault fault() const {
        return mapped_ == elf::MapFault::remapped ? ElfReadFault::remapped
                                                  : ElfReadFault::unreadable;
    }

  private:
    const elf::ProgramHeaders& headers_;
    std::optional<elf::MapFault> mapped_;
};

// The string table as it is mapped; every name ends inside it.
class StringTable {
  public:
    explicit StringTable(Bytes bytes) : bytes_(bytes) {}

    std::optional<std::string> name_at(std::uint64_t offset) const {
        if (offset >= bytes_.size())
            return std::nullopt;
        const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(offset);
        const auto nul = std::find(begin, bytes_.end(), std::uint8_t{0});
        if (nul == bytes_.end())
            return std::nullopt;
        return std::string(begin, nul);
    }

  private:
    Bytes bytes_;
};

// The names the entries point at into `result`: the SONAME, the search paths (DT_RPATH before
// DT_RUNPATH), the needed names and the auxiliary filtees. False when one does not end inside
// the string table.
bool read_names(const DynamicEntries& e, const StringTable& strings, ElfDependencies& result) {
    if (e.soname) {
        result.soname = strings.name_at(*e.soname);
        if (!result.soname)
            return false;
    }
    for (const auto& path : {e.rpath, e.runpath}) {
        if (!path)
            continue;
        auto text = strings.name_at(*path);
        if (!text)
            return false;
        result.search_paths.push_back(std::move(*text));
    }
    for (auto [offsets, names] :
         {std::pair{&e.needed, &result.needed}, std::pair{&e.auxiliary, &result.auxiliary}}) {
        for (std::uint64_t offset : *offsets) {
            auto name = strings.name_at(offset);
            if (!name)
                return false;
            names->push_back(std::move(*name));
        }
    }
    return true;
}

// Finds the relocations that name dlopen, table by table in the order the linker applies them.
class DlopenSlotReader {
  public:
    DlopenSlotReader(Bytes file, const elf::ProgramHeaders& headers, AddressPlacer& addresses,
                     const StringTable& strings, std::optional<std::uint64_t> symtab)
        : file_(file),
          headers_(headers),
          addresses_(addresses),
          strings_(strings),
          symtab_(symtab) {}

    // The slots of one RELA table of `bytes` at `address`, added to `slots`. False when the table
    // or a symbol it names cannot be read, or a relocation names dlopen in a way no slot can hold.
    bool read_table(std::uint64_t address, std::uint64_t bytes, std::vector<ElfSymbolSlot>& slots) {
        if (bytes % sizeof(Elf64_Rela) != 0)
            return false;
        if (bytes == 0)
            return true;
        const auto place = addresses_.place_of(address, bytes);
        if (!place)
            return false;
        for (std::uint64_t at = 0; at < bytes; at += sizeof(Elf64_Rela)) {
            const auto rel = read_at<Elf64_Rela>(file_, *place + at);
            if (!rel)
                return false;
            const std::uint64_t index = ELF64_R_SYM(rel->r_info);
            if (index == 0)
                continue;
            const auto name = symbol_name(index);
            if (!name)
                return false;
            if (*name != "dlopen")
                continue;
            const std::uint32_t type = ELF64_R_TYPE(rel->r_info);
            if ((type != kAbsolute && type != kGotEntry && type != kPltEntry) ||
                !in_memory(rel->r_offset)) {
                return false;
            }
            slots.push_back({rel->r_offset, type == kAbsolute ? rel->r_addend : std::int64_t{0}});
        }
        return true;
    }

  private:
    // The name of the symbol table's entry `index`; none when it cannot be read.
    std::optional<std::string> symbol_name(std::uint64_t index) {
        if (!symtab_ ||
            index > (std::numeric_limits<std::uint64_t>::max() - *symtab_) / sizeof(Elf64_Sym)) {
            return std::nullopt;
        }
        const auto place =
            addresses_.place_of(*symtab_ + index * sizeof(Elf64_Sym), sizeof(Elf64_Sym));
        if (!place)
            return std::nullopt;
        const auto symbol = read_at<Elf64_Sym>(file_, *place);
        if (!symbol)
            return std::nullopt;
        return strings_.name_at(symbol->st_name);
    }

    // Whether the eight bytes at `vaddr` lie inside the memory of a PT_LOAD segment.
    bool in_memory(std::uint64_t vaddr) const {
        const auto& loads = headers_.loads;
        return std::any_of(loads.begin(), loads.end(), [&](const elf::LoadSegment& s) {
            return vaddr >= s.vaddr && s.memsz >= sizeof(std::uint64_t) &&
                   vaddr - s.vaddr <= s.memsz - sizeof(std::uint64_t);
        });
    }

    Bytes file_;
    const elf::ProgramHeaders& headers_;
    AddressPlacer& addresses_;
    const StringTable& strings_;
    std::optional<std::uint64_t> symtab_;
};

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
    const auto entries = read_dynamic_entries(file, **dynamic);
    if (!entries)
        return refuse(entries.error().fault, entries.error().entry);
    if (!relocation_tables_readable(*entries))
        return refuse(ElfReadFault::unreadable);
    if (asks_nothing(*entries))
        return result;

    if (!entries->strtab || !entries->strsz)
        return refuse(ElfReadFault::unreadable);
    AddressPlacer addresses(*headers);
    const auto table =
        addresses.place_of(*entries->strtab, std::max<std::uint64_t>(*entries->strsz, 1));
    if (!table)
        return refuse(addresses.fault());
    const StringTable strings(file.subspan(*table, *entries->strsz));
    if (!read_names(*entries, strings, result))
        return refuse(ElfReadFault::unreadable);

    DlopenSlotReader slots(file, *headers, addresses, strings, entries->symtab);
    if ((entries->rela &&
         !slots.read_table(*entries->rela, *entries->relasz, result.dlopen_slots)) ||
        (entries->jmprel &&
         !slots.read_table(*entries->jmprel, *entries->pltrelsz, result.dlopen_slots))) {
        return refuse(addresses.fault());
    }
    return result;
}

}  // namespace bv::platform
