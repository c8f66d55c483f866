// The dependencies of a library about to be loaded, read from its bytes. Any bytes: the verdict is
// stable, and every name read (SONAME, dependencies, search paths) is text of the file itself,
// ended there by a NUL, never something made up or read past the end; slots for dlopen are found
// only in a file that holds that name. The same bytes as names: an image built from them (the first
// line its SONAME, the next ones its dependencies, the first byte choosing up to three relocations
// naming dlopen) reads back exactly those names and slots.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "fuzz_support.hpp"
#include "platform/loader/elf_dependencies.hpp"

namespace {

using bv::fuzz::check;

bool ends_with_nul_in(std::span<const std::uint8_t> file, const std::string& name) {
    std::vector<std::uint8_t> needle(name.begin(), name.end());
    needle.push_back(0);
    return std::search(file.begin(), file.end(), needle.begin(), needle.end()) != file.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto read = bv::platform::read_elf_dependencies(file);
    check(read == bv::platform::read_elf_dependencies(file), "the verdict is stable");
    if (read) {
        if (read->soname)
            check(ends_with_nul_in(file, *read->soname), "the SONAME is text of the file");
        for (const auto& name : read->needed)
            check(ends_with_nul_in(file, name), "each dependency is text of the file");
        for (const auto& path : read->search_paths)
            check(ends_with_nul_in(file, path), "each search path is text of the file");
        check(read->dlopen_slots.empty() || ends_with_nul_in(file, "dlopen"),
              "a dlopen slot is named by the file");
    }

    // The bytes as lines of names, NUL bytes dropped.
    std::vector<std::string> lines(1);
    for (std::uint8_t byte : file) {
        if (byte == '\n' && lines.size() < 16)
            lines.emplace_back();
        else if (byte != '\0')
            lines.back().push_back(static_cast<char>(byte));
    }
    bv::test::ElfImageShape shape;
    if (!lines.front().empty())
        shape.soname = lines.front();
    shape.needed.assign(lines.begin() + 1, lines.end());
    // Relocations of the three kinds that store an address, into the image's first bytes.
    constexpr std::uint32_t kinds[] = {R_X86_64_JUMP_SLOT, R_X86_64_GLOB_DAT, R_X86_64_64};
    std::vector<bv::platform::ElfSymbolSlot> slots;
    for (std::size_t i = 0; i < (size > 0 ? data[0] % 4u : 0u); ++i) {
        const std::uint64_t offset = bv::test::kElfImageBase + 8 * i;
        shape.dlopen_relocations.emplace_back(kinds[(data[0] / 4u + i) % 3], offset);
        slots.push_back({offset, 0});
    }
    const auto built = bv::platform::read_elf_dependencies(bv::test::elf_image(shape));
    check(built && built->soname == shape.soname && built->needed == shape.needed &&
              built->dlopen_slots == slots,
          "an image reads back the names and slots it was built with");
    return 0;
}
