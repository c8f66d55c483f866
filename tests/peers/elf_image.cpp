/*
 * Builds a little-endian, 64-bit, x86-64 ELF shared-object image in one zero-filled buffer. It
 * first collects the names into a string table and the dynamic entries into a list. It then lays
 * the file out as ELF header, program headers, dynamic section and string table, followed by an
 * aligned symbol table and RELA table when dlopen relocations are asked for. All sizes are fixed
 * before any byte is written, so the PT_LOAD can cover the whole file, and the image's own dynamic
 * entries are appended only once their addresses are known.
 */
#include "elf_image.hpp"

#include <elf.h>

#include <cstring>

namespace bv::test {
namespace {

// The caller sizes out beforehand; nothing here checks that the value fits past at.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t at, const T& value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::vector<std::uint8_t> elf_image(const ElfImageShape& shape) {
    // The string table: a leading NUL, then each name with its NUL.
    std::string strings(1, '\0');
    // Returns the name's offset in the table: the first name added lands at 1, just past the
    // leading NUL.
    const auto add = [&](const std::string& name) {
        const std::uint64_t at = strings.size();
        strings += name;
        strings.push_back('\0');
        return at;
    };
    std::vector<std::pair<std::int64_t, std::uint64_t>> entries;
    if (shape.soname)
        entries.emplace_back(DT_SONAME, add(*shape.soname));
    for (const auto& name : shape.needed)
        entries.emplace_back(DT_NEEDED, add(name));
    for (const auto& [tag, text] : shape.named)
        entries.emplace_back(tag, add(text));
    if (shape.runpath)
        entries.emplace_back(DT_RUNPATH, add(*shape.runpath));
    if (shape.rpath)
        entries.emplace_back(DT_RPATH, add(*shape.rpath));
    const bool relocates = !shape.dlopen_relocations.empty();
    const std::uint64_t dlopen_name = relocates ? add("dlopen") : 0;
    entries.insert(entries.end(), shape.extra.begin(), shape.extra.end());

    const std::size_t phdrs = sizeof(Elf64_Ehdr);
    const std::size_t loads = shape.overlapping_load ? 2 : 1;
    const std::size_t phnum = loads + (shape.dynamic ? 1 : 0);
    const std::size_t dynamic = phdrs + phnum * sizeof(Elf64_Phdr);
    // Three slots are kept for DT_STRTAB, DT_STRSZ and DT_NULL, and five more for the relocation
    // tags. An extra entry that replaces one of these leaves its slot zero-filled after the
    // terminator. With one needed name, no extra entries and no relocations, there are 4 entries,
    // or 64 bytes.
    const std::size_t dynamic_bytes =
        (entries.size() + 3 + (relocates ? 5 : 0)) * sizeof(Elf64_Dyn);
    // Without a dynamic section, the string table follows the program headers directly.
    const std::size_t table = dynamic + (shape.dynamic ? dynamic_bytes : 0);
    // The symbol table and the relocations, 8-byte aligned after the strings.
    const std::size_t symbols = (table + strings.size() + 7) & ~std::size_t{7};
    const std::size_t relas = symbols + 2 * sizeof(Elf64_Sym);
    const std::size_t end = relocates ? relas + shape.dlopen_relocations.size() * sizeof(Elf64_Rela)
                                      : table + strings.size();
    std::vector<std::uint8_t> out(end, 0);

    // No section headers: e_shoff and e_shnum stay zero.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = phdrs;
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(phnum);
    put(out, 0, header);

    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R;
    load.p_offset = 0;
    load.p_vaddr = load.p_paddr = kElfImageBase;
    load.p_filesz = load.p_memsz = out.size();
    load.p_align = 0x1000;
    // With overlapping_load, the same header is written twice, both copies mapping the whole file
    // at kElfImageBase.
    for (std::size_t i = 0; i < loads; ++i)
        put(out, phdrs + i * sizeof(Elf64_Phdr), load);
    if (shape.dynamic) {
        Elf64_Phdr dyn{};
        dyn.p_type = PT_DYNAMIC;
        dyn.p_flags = PF_R;
        dyn.p_offset = dynamic;
        dyn.p_vaddr = dyn.p_paddr = kElfImageBase + dynamic;
        dyn.p_filesz = dyn.p_memsz = dynamic_bytes;
        dyn.p_align = 8;
        put(out, phdrs + loads * sizeof(Elf64_Phdr), dyn);

        const auto given = [&](std::int64_t tag) {
            for (const auto& entry : shape.extra) {
                if (entry.first == tag)
                    return true;
            }
            return false;
        };
        // The image's own entries come after every given one, including the extra entries, and are
        // added only when the extra entries did not supply that tag.
        if (!given(DT_STRTAB))
            entries.emplace_back(DT_STRTAB, kElfImageBase + table);
        if (!given(DT_STRSZ))
            entries.emplace_back(DT_STRSZ, strings.size());
        if (relocates) {
            const std::pair<std::int64_t, std::uint64_t> own[] = {
                {DT_SYMTAB, kElfImageBase + symbols},
                {DT_SYMENT, sizeof(Elf64_Sym)},
                {DT_RELA, kElfImageBase + relas},
                {DT_RELASZ, shape.dlopen_relocations.size() * sizeof(Elf64_Rela)},
                {DT_RELAENT, sizeof(Elf64_Rela)}};
            for (const auto& entry : own) {
                if (!given(entry.first))
                    entries.push_back(entry);
            }
        }
        entries.emplace_back(DT_NULL, 0);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Elf64_Dyn entry{};
            entry.d_tag = entries[i].first;
            entry.d_un.d_val = entries[i].second;
            put(out, dynamic + i * sizeof(Elf64_Dyn), entry);
        }
    }
    std::memcpy(out.data() + table, strings.data(), strings.size());
    if (relocates) {
        Elf64_Sym symbol{};
        symbol.st_name = static_cast<Elf64_Word>(dlopen_name);
        symbol.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
        // Symbol 0 stays the zero-filled null symbol; dlopen is symbol 1, the index each
        // relocation names.
        put(out, symbols + sizeof(Elf64_Sym), symbol);
        for (std::size_t i = 0; i < shape.dlopen_relocations.size(); ++i) {
            Elf64_Rela rela{};
            rela.r_offset = shape.dlopen_relocations[i].second;
            rela.r_info = ELF64_R_INFO(1, shape.dlopen_relocations[i].first);
            put(out, relas + i * sizeof(Elf64_Rela), rela);
        }
    }
    return out;
}

}  // namespace bv::test
