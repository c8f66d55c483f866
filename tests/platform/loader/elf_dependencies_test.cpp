#include "platform/loader/elf_dependencies.hpp"

#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "secugen_standin.hpp"

namespace bv::platform {
namespace {

using test::elf_image;
using test::ElfImageShape;
using Image = std::vector<std::uint8_t>;

std::optional<ElfDependencies> read(const Image& image) {
    return read_elf_dependencies(image);
}

TEST(ElfDependencies, NamesInTheOrderOfTheDynamicSection) {
    const Image image = elf_image({.soname = "libmain.so",
                                   .needed = {"libb.so.2", "liba.so"},
                                   .extra = {{DT_FILTER, 1}, {DT_FLAGS_1, DF_1_NODELETE}}});
    // The filtee names the string at offset 1: the SONAME.
    EXPECT_EQ(read(image), (ElfDependencies{"libmain.so", {"libb.so.2", "liba.so", "libmain.so"}}));

    EXPECT_EQ(read(elf_image({})), ElfDependencies{});
    EXPECT_EQ(read(elf_image({.dynamic = false})), ElfDependencies{});
    EXPECT_EQ(read(elf_image({.needed = {"libc.so.6"}})), (ElfDependencies{{}, {"libc.so.6"}}));
    // The search paths as they stand: DT_RPATH (here the string at offset 1), then DT_RUNPATH.
    const auto paths = read(
        elf_image({.soname = "/opt/lib", .runpath = "$ORIGIN:/usr/lib", .extra = {{DT_RPATH, 1}}}));
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->search_paths, (std::vector<std::string>{"/opt/lib", "$ORIGIN:/usr/lib"}));
}

TEST(ElfDependencies, TheStandInsReadAsTheyWereLinked) {
    const auto read_file = [](const char* name) {
        std::ifstream in(test::standin_runtime_folder() / name, std::ios::binary);
        const Image bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return read_elf_dependencies(bytes);
    };
    const auto main = read_file("libsgfplib.so");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->soname, "libsgfplib.so");
    // Its siblings in link order, among the C library and (in a sanitizer build) the sanitizers'.
    std::vector<std::string> siblings;
    for (const auto& name : main->needed) {
        if (name.starts_with("libsg"))
            siblings.push_back(name);
    }
    EXPECT_EQ(siblings,
              (std::vector<std::string>{"libsgimage.so", "libsgfpamx.so", "libsgnfiq.so"}));
    EXPECT_NE(std::find(main->needed.begin(), main->needed.end(), "libc.so.6"), main->needed.end());
    const auto family = read_file("libsgfdu03.so");
    ASSERT_TRUE(family);
    EXPECT_EQ(family->soname, "libsgfdu03.so");
    // The main library calls dlopen; its siblings do not.
    EXPECT_FALSE(main->dlopen_slots.empty());
    EXPECT_TRUE(family->dlopen_slots.empty());
}

TEST(ElfDependencies, TheSlotsWhereDlopensAddressIsStored) {
    const std::uint64_t inside = test::kElfImageBase + 0x40;
    const auto image = elf_image({.dlopen_relocations = {{R_X86_64_JUMP_SLOT, inside},
                                                         {R_X86_64_GLOB_DAT, inside + 8},
                                                         {R_X86_64_64, inside + 16}}});
    const auto read_image = read(image);
    ASSERT_TRUE(read_image);
    EXPECT_EQ(read_image->dlopen_slots,
              (std::vector<ElfSymbolSlot>{{inside, 0}, {inside + 8, 0}, {inside + 16, 0}}));

    // A kind that does not store the address, or a slot outside the loaded memory, is no reading
    // the loader could act on.
    EXPECT_EQ(read(elf_image({.dlopen_relocations = {{R_X86_64_PC32, inside}}})), std::nullopt);
    EXPECT_EQ(read(elf_image({.dlopen_relocations = {{R_X86_64_JUMP_SLOT, 0x10}}})), std::nullopt);
    EXPECT_EQ(read(elf_image({.dlopen_relocations = {{R_X86_64_JUMP_SLOT,
                                                      test::kElfImageBase + image.size() - 4}}})),
              std::nullopt);
}

TEST(ElfDependencies, AnythingThatLeavesTheFileOrIsAmbiguousReadsAsNothing) {
    const Image good = elf_image({.soname = "libmain.so", .needed = {"liba.so"}});
    ASSERT_TRUE(read(good));
    const auto patched = [&](std::size_t at, std::uint8_t value) {
        Image image = good;
        image[at] = value;
        return image;
    };
    const auto header_field = [&](std::function<void(Elf64_Ehdr&)> change) {
        Image image = good;
        Elf64_Ehdr header;
        std::memcpy(&header, image.data(), sizeof header);
        change(header);
        std::memcpy(image.data(), &header, sizeof header);
        return image;
    };
    struct Case {
        const char* name;
        Image image;
    };
    const Case cases[] = {
        {"not ELF", patched(0, 0x7e)},
        {"32-bit", patched(EI_CLASS, ELFCLASS32)},
        {"big-endian", patched(EI_DATA, ELFDATA2MSB)},
        {"another machine", header_field([](Elf64_Ehdr& h) { h.e_machine = EM_386; })},
        {"an executable", header_field([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; })},
        {"program headers past the end", header_field([](Elf64_Ehdr& h) { h.e_phnum = 400; })},
        {"program headers at a wrapping offset",
         header_field([](Elf64_Ehdr& h) { h.e_phoff = ~std::uint64_t{0} - 8; })},
        {"the last name without its NUL", patched(good.size() - 1, 'x')},
        {"a second SONAME", elf_image({.soname = "a", .extra = {{DT_SONAME, 1}}})},
        {"a second DT_RUNPATH", elf_image({.runpath = "/a", .extra = {{DT_RUNPATH, 1}}})},
        {"a second string size",
         elf_image({.needed = {"a"}, .extra = {{DT_STRSZ, 3}, {DT_STRSZ, 3}}})},
        {"a name past the string table", elf_image({.extra = {{DT_NEEDED, 4096}}})},
        {"a string table outside every segment",
         elf_image({.needed = {"a"}, .extra = {{DT_STRTAB, 0x10}}})},
        {"a string table larger than its segment",
         elf_image({.needed = {"a"}, .extra = {{DT_STRSZ, 1 << 20}}})},
        {"relocations larger than their segment",
         elf_image({.extra = {{DT_RELASZ, 1 << 20}},
                    .dlopen_relocations = {{R_X86_64_JUMP_SLOT, test::kElfImageBase}}})},
        {"relocations of another entry size",
         elf_image({.extra = {{DT_RELAENT, 16}},
                    .dlopen_relocations = {{R_X86_64_JUMP_SLOT, test::kElfImageBase}}})},
        {"a PLT table of the REL kind",
         elf_image({.extra = {{DT_JMPREL, 0}, {DT_PLTREL, DT_REL}, {DT_PLTRELSZ, 0}}})},
        {"a symbol outside every segment",
         elf_image({.extra = {{DT_SYMTAB, 0x10}},
                    .dlopen_relocations = {{R_X86_64_JUMP_SLOT, test::kElfImageBase}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.image), std::nullopt);
    }
    // The string table ends the image: every shorter prefix loses part of it.
    for (std::size_t size = 0; size < good.size(); ++size)
        ASSERT_EQ(read_elf_dependencies(std::span(good.data(), size)), std::nullopt) << size;
}

}  // namespace
}  // namespace bv::platform
