// What a shared library asks of the dynamic linker by name, read from the file's bytes before it
// is loaded: its own name (DT_SONAME) and the libraries the linker loads with it (DT_NEEDED, and
// the filtees of DT_FILTER and DT_AUXILIARY, which the linker loads the same way).
//
// Promises:
// - Only an ELF file of this machine's class, byte order and architecture, of type ET_DYN, is
//   read; anything else, and any offset, size or string that leaves the file, gives nothing.
// - Everything is read where the dynamic linker reads it: the dynamic section and the string
//   table are found by their addresses through the file's PT_LOAD segments, as they are mapped.
// - More than one PT_DYNAMIC, DT_SONAME, DT_STRTAB or DT_STRSZ gives nothing: which one the linker
//   would use is not left to chance.
// - Names are returned as they stand (without their NUL), in the order of the dynamic section;
//   judging them is the caller's work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::platform {

struct ElfDependencies {
    std::optional<std::string> soname;
    std::vector<std::string> needed;

    bool operator==(const ElfDependencies&) const = default;
};

std::optional<ElfDependencies> read_elf_dependencies(std::span<const std::uint8_t> file);

}  // namespace bv::platform
