// What a shared library asks of the dynamic linker by name, read from the file's bytes before it
// is loaded: its own name (DT_SONAME) and the libraries the linker loads with it (DT_NEEDED, and
// the filtees of DT_FILTER, which the linker loads the same way; apart from them the filtees of
// DT_AUXILIARY, which it loads when it finds them and passes over otherwise), and the places
// where the linker writes the address of `dlopen` into the library (its relocations naming that
// symbol), so that a loader can answer the library's opens by name itself; and the search paths
// it carries (DT_RPATH and DT_RUNPATH), where the linker would look for what it asks for by name.
//
// Promises:
// - Only an ELF file of this machine's class, byte order and architecture, of type ET_DYN, is
//   read; anything else, and any offset, size or string that leaves the file, gives nothing.
// - Everything is read where the dynamic linker reads it: the dynamic section, the string table
//   and the relocations are found by their addresses through the file's PT_LOAD segments, as
//   glibc maps them by pages (elf_program_headers.hpp); where another segment's pages
//   map other bytes over them, nothing is given (ElfReadFault::remapped).
// - More than one PT_DYNAMIC, DT_SONAME, DT_RPATH, DT_RUNPATH, DT_STRTAB or DT_STRSZ gives nothing:
// which one the linker
//   would use is not left to chance.
// - Names are returned as they stand (without their NUL), in the order of the dynamic section;
//   judging them is the caller's work.
// - A relocation that names `dlopen` gives a slot only when it is of a kind that stores the
//   symbol's address (absolute, GOT or PLT entry) and its eight bytes lie inside the memory of a
//   PT_LOAD segment; any other kind naming it, a relocation or symbol table that leaves the file,
//   or a relocation table the linker would read another way, gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::platform {

// Where the linker stores `dlopen`'s address (plus the addend) once the library is loaded: the
// offset from the library's load address.
struct ElfSymbolSlot {
    std::uint64_t offset = 0;
    std::int64_t addend = 0;

    bool operator==(const ElfSymbolSlot&) const = default;
};

struct ElfDependencies {
    std::optional<std::string> soname;
    std::vector<std::string> needed;
    std::vector<ElfSymbolSlot> dlopen_slots = {};
    // The text of DT_RPATH, then of DT_RUNPATH, as they stand (colon-separated lists).
    std::vector<std::string> search_paths = {};
    // The filtees of DT_AUXILIARY, in order.
    std::vector<std::string> auxiliary = {};

    bool operator==(const ElfDependencies&) const = default;
};

// Why a file gives nothing.
enum class ElfReadFault {
    unreadable,      // no library of this machine, or something that leaves the file
    remapped,        // another segment's pages map other bytes over what the linker reads
    repeated_entry,  // a tag the linker reads once is there twice
};

struct ElfReadRefusal {
    ElfReadFault fault = ElfReadFault::unreadable;
    std::string entry = {};  // the tag that is there twice ("DT_RUNPATH")
};

// None when the file cannot be read so; then `why`, when given, says why.
std::optional<ElfDependencies> read_elf_dependencies(std::span<const std::uint8_t> file,
                                                     ElfReadRefusal* why = nullptr);

}  // namespace bv::platform
