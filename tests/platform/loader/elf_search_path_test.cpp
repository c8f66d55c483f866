#include "platform/loader/elf_search_path.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "approved_set_fixture.hpp"
#include "elf_image.hpp"
#include "glibc_search_list.hpp"
#include "platform/loader/elf_dependencies.hpp"
#include "secugen_standin.hpp"

namespace bv::platform {
namespace {

using test::elf_image;
using Image = std::vector<std::uint8_t>;

TEST(ElfSearchPath, OriginIsFoundAsGlibcReadsIt) {
    struct Case {
        const char* text;
        bool holds;
    };
    const Case cases[] = {
        {"$ORIGIN", true},
        {"${ORIGIN}", true},
        {"$ORIGIN/", true},
        {"$ORIGIN/../lib", true},
        {"${ORIGIN}/lib", true},
        {"/usr/lib:$ORIGIN", true},
        {"/opt/$ORIGIN/lib", true},
        {"$$ORIGIN", true},
        {"$ORIGIN-x", true},
        {"$ORIGINAL", false},
        {"/opt/$ORIGINAL/lib", false},
        {"$ORIGIN_", false},
        {"$ORIGIN2", false},
        {"${ORIGIN", false},
        {"${ORIGINAL}", false},
        {"$origin", false},
        {"$LIB", false},
        {"/usr/lib", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(holds_origin(c.text), c.holds) << c.text;
}

// The tag word of the entry at `offset`.
std::int64_t tag_at(const Image& image, std::uint64_t offset) {
    std::int64_t tag = 0;
    std::memcpy(&tag, image.data() + offset, sizeof tag);
    return tag;
}

TEST(ElfSearchPath, TheCopyDiffersOnlyInTheSearchPathsTags) {
    struct Case {
        const char* name;
        test::ElfImageShape shape;
        std::size_t tags;
    };
    const Case cases[] = {
        {"a DT_RUNPATH", {.soname = "liba.so", .needed = {"libc.so.6"}, .runpath = "$ORIGIN"}, 1},
        {"a DT_RPATH", {.soname = "liba.so", .rpath = "${ORIGIN}/../lib"}, 1},
        {"both", {.soname = "liba.so", .runpath = "$ORIGIN", .rpath = "/usr/lib"}, 2},
        {"neither", {.soname = "liba.so", .needed = {"libc.so.6"}}, 0},
        {"a DT_RUNPATH after the end of the dynamic section",
         {.extra = {{DT_NULL, 0}, {DT_RUNPATH, 1}}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = elf_image(c.shape);
        const auto offsets = search_path_tag_offsets(image);
        ASSERT_TRUE(offsets);
        ASSERT_EQ(offsets->size(), c.tags);
        const auto copy = without_search_paths(image);
        ASSERT_TRUE(copy);
        Image expected = image;
        for (std::uint64_t offset : *offsets) {
            EXPECT_TRUE(tag_at(image, offset) == DT_RPATH || tag_at(image, offset) == DT_RUNPATH);
            std::memcpy(expected.data() + offset, &kSetAsideSearchPathTag,
                        sizeof kSetAsideSearchPathTag);
        }
        EXPECT_EQ(*copy, expected);
        EXPECT_TRUE(search_paths_set_aside(image, *copy));
        EXPECT_EQ(without_search_paths(*copy), copy) << "a second copy changes nothing";
        auto read = read_elf_dependencies(image);
        ASSERT_TRUE(read);
        read->search_paths.clear();
        EXPECT_EQ(read_elf_dependencies(*copy), read) << "every other name reads as before";
        if (c.tags > 0) {
            EXPECT_FALSE(search_paths_set_aside(image, image)) << "the file itself is no copy";
        }
        // A copy changed anywhere else is refused.
        for (std::size_t at : {std::size_t{0}, copy->size() / 2, copy->size() - 1}) {
            Image changed = *copy;
            changed[at] ^= 0x01;
            EXPECT_FALSE(search_paths_set_aside(image, changed)) << at;
        }
    }
}

TEST(ElfSearchPath, NoCopyIsMadeWhereTheDynamicLinkersBytesAreNotTheFilesToSay) {
    // The dynamic section under two segments' memory (the later one's bytes are what glibc reads),
    // over the headers, or past the file; and what is no library of this machine.
    const Image overlapping = elf_image({.runpath = "$ORIGIN", .overlapping_load = true});
    Image over_headers = elf_image({.runpath = "$ORIGIN"});
    {
        // PT_DYNAMIC's address moved onto the ELF header.
        Elf64_Phdr dynamic{};
        std::memcpy(&dynamic, over_headers.data() + sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr),
                    sizeof dynamic);
        dynamic.p_vaddr = test::kElfImageBase + 8;
        std::memcpy(over_headers.data() + sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), &dynamic,
                    sizeof dynamic);
    }
    Image unended = elf_image({.runpath = "$ORIGIN"});
    unended.resize(unended.size() - 1);  // the string table ends past the file; so does the load
    const Image not_a_library = {0x7f, 'E', 'L', 'F'};
    for (const Image* image : std::initializer_list<const Image*>{&overlapping, &over_headers,
                                                                  &unended, &not_a_library}) {
        EXPECT_FALSE(search_path_tag_offsets(*image));
        EXPECT_FALSE(without_search_paths(*image));
        EXPECT_FALSE(search_paths_set_aside(*image, *image));
    }
    // The dependency reader reads the first of the overlapping segments all the same: a library
    // the loader would otherwise load.
    EXPECT_TRUE(read_elf_dependencies(overlapping));
}

TEST(ElfSearchPath, GlibcLoadsALinkedLibrarysCopyAndSearchesNoneOfItsPaths) {
    // The libraries the build links with the DT_RUNPATH "$ORIGIN" and the DT_RPATH "${ORIGIN}":
    // from a memfd, glibc lists /proc/self/fd among the folders it searches; from their copies it
    // lists none of theirs.
    test::SecugenStandIn standin;
    for (const char* shape : {"main-routes-origin", "main-routes-rpath-origin"}) {
        SCOPED_TRACE(shape);
        // Their siblings and libltdl first, so that each loads by itself.
        std::vector<void*> siblings;
        for (const char* name : {"libsgimage.so", "libsgfpamx.so", "libsgnfiq.so"}) {
            siblings.push_back(
                ::dlopen((test::standin_runtime_folder() / name).c_str(), RTLD_NOW | RTLD_LOCAL));
            ASSERT_NE(siblings.back(), nullptr) << ::dlerror();
        }
        const Image bytes = test::read_file_bytes(test::shape_file(shape, "libsgfplib.so"));
        const auto offsets = search_path_tag_offsets(bytes);
        ASSERT_TRUE(offsets);
        EXPECT_EQ(offsets->size(), 1u);
        const auto copy = without_search_paths(bytes);
        ASSERT_TRUE(copy);
        EXPECT_TRUE(search_paths_set_aside(bytes, *copy));

        const auto in_fd_folder = [](const std::vector<std::string>& folders) {
            return std::any_of(folders.begin(), folders.end(), [](const std::string& folder) {
                return folder.starts_with("/proc/self/fd");
            });
        };
        EXPECT_TRUE(in_fd_folder(test::glibc_search_list_of_bytes(bytes)))
            << "glibc does not search a memfd copy's $ORIGIN: the copy proves nothing";
        EXPECT_FALSE(in_fd_folder(test::glibc_search_list_of_bytes(*copy)));
        for (void* sibling : siblings)
            ::dlclose(sibling);
    }
}

}  // namespace
}  // namespace bv::platform
