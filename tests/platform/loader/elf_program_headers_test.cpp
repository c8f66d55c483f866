// Where the readers of a library's dynamic section find it: as glibc maps the PT_LOAD segments,
// by whole pages in the order of the program headers, with glibc's own search list as the judge.
#include "platform/loader/elf_program_headers.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approved_set_fixture.hpp"
#include "elf_image.hpp"
#include "glibc_search_list.hpp"
#include "platform/loader/elf_dependencies.hpp"
#include "platform/loader/elf_search_path.hpp"
#include "platform/loader/library_loader.hpp"
#include "secugen_standin.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;
using Image = std::vector<std::uint8_t>;
constexpr std::uint64_t kPage = 0x1000;

template <typename T>
T get(const Image& image, std::size_t at) {
    T value;
    std::memcpy(&value, image.data() + at, sizeof value);
    return value;
}

template <typename T>
void put(Image& image, std::size_t at, const T& value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

std::size_t phdr_at(const Image& image, std::size_t index) {
    return get<Elf64_Ehdr>(image, 0).e_phoff + index * sizeof(Elf64_Phdr);
}

// The file offset of the entry of that tag in the dynamic section that starts at `dynamic`.
std::size_t entry_of(const Image& image, std::size_t dynamic, std::int64_t tag) {
    for (std::size_t at = dynamic;; at += sizeof(Elf64_Dyn)) {
        const auto entry = get<Elf64_Dyn>(image, at);
        if (entry.d_tag == tag)
            return at;
        if (entry.d_tag == DT_NULL)
            return 0;
    }
}

TEST(ElfProgramHeaders, TheDynamicSectionIsReadOnlyWhereNoOtherSegmentsPagesMapOtherBytes) {
    // A library carrying a search path, in one segment at kElfImageBase, with a second PT_LOAD
    // (the first or the second of the table) changed by each case; past its own bytes the file
    // holds a page-aligned copy of them in which the search path is another.
    const Image plain =
        test::elf_image({.soname = "libx.so", .runpath = "/usr/lib", .overlapping_load = true});
    const std::size_t dynamic = get<Elf64_Phdr>(plain, phdr_at(plain, 2)).p_offset;
    Image padded = plain;
    padded.resize(2 * kPage);
    std::copy(plain.begin(), plain.end(), padded.begin() + kPage);
    put<std::int64_t>(padded, kPage + entry_of(plain, dynamic, DT_RUNPATH), DT_RPATH);
    const auto with_load = [&](std::size_t index, std::function<void(Elf64_Phdr&)> change) {
        Image image = padded;
        auto load = get<Elf64_Phdr>(image, phdr_at(image, index));
        change(load);
        put(image, phdr_at(image, index), load);
        return image;
    };
    struct Case {
        const char* name;
        Image image;
        std::optional<ElfReadFault> fault;  // none: read, its search path the file's own
    };
    const std::uint64_t base = test::kElfImageBase;
    const Case cases[] = {
        {"a later segment mapping the same bytes again", padded, std::nullopt},
        {"a later segment mapping the copy over them",
         with_load(1, [](Elf64_Phdr& load) { load.p_offset = kPage; }), ElfReadFault::remapped},
        {"an earlier segment mapping the copy under them",
         with_load(0, [](Elf64_Phdr& load) { load.p_offset = kPage; }), ElfReadFault::remapped},
        // Its page is the dynamic section's: glibc maps the whole page from the copy.
        {"a later segment whose page alone meets them",
         with_load(1,
                   [&](Elf64_Phdr& load) {
                       load.p_offset = kPage + 0xf00;
                       load.p_vaddr = base + 0xf00;
                       load.p_filesz = load.p_memsz = 0x10;
                   }),
         ElfReadFault::remapped},
        // Of size 0, inside the dynamic section's page: glibc maps that whole page from the copy.
        {"an empty later segment inside their page",
         with_load(1,
                   [&](Elf64_Phdr& load) {
                       load.p_offset = kPage + 0x10;
                       load.p_vaddr = base + 0x10;
                       load.p_filesz = load.p_memsz = 0;
                   }),
         ElfReadFault::remapped},
        // Of size 0, at the start of their page: glibc maps nothing.
        {"an empty later segment at the start of their page",
         with_load(1,
                   [&](Elf64_Phdr& load) {
                       load.p_offset = kPage;
                       load.p_vaddr = base;
                       load.p_filesz = load.p_memsz = 0;
                   }),
         std::nullopt},
        {"a later segment on the next page",
         with_load(1,
                   [&](Elf64_Phdr& load) {
                       load.p_offset = kPage;
                       load.p_vaddr = base + kPage;
                       load.p_filesz = load.p_memsz = 0x10;
                   }),
         std::nullopt},
        // glibc refuses to map a segment whose address and offset differ within a page.
        {"a segment whose address and offset differ within a page",
         with_load(1,
                   [&](Elf64_Phdr& load) {
                       load.p_offset = kPage + 8;
                       load.p_vaddr = base + kPage;
                       load.p_filesz = load.p_memsz = 0x10;
                   }),
         ElfReadFault::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ElfReadRefusal why;
        const auto read = read_elf_dependencies(c.image, &why);
        if (c.fault) {
            EXPECT_FALSE(read);
            EXPECT_EQ(why.fault, *c.fault);
            EXPECT_FALSE(search_path_tag_offsets(c.image));
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->search_paths, std::vector<std::string>{"/usr/lib"});
    }
    // The range is placed at the same file bytes whichever way it is asked.
    const auto headers = elf::read_program_headers(plain, kPage);
    ASSERT_TRUE(headers);
    EXPECT_EQ(elf::file_offset_of(*headers, base + dynamic, 16, kPage), dynamic);
    EXPECT_FALSE(elf::file_offset_of(*headers, base + plain.size() - 4, 16, kPage));
}

TEST(ElfProgramHeaders, EveryPageOfTheDynamicSectionIsReadAsGlibcMapsIt) {
    // A dynamic section that runs from the end of one page into the next, in one segment; a later
    // segment maps the second page again from a copy of the file's bytes past its end, in which
    // the entry there is another (laid out by hand: the reader needs no ELF header for this).
    const std::uint64_t base = 0x200000;
    const std::uint64_t start = kPage - sizeof(Elf64_Dyn);
    Image file(3 * kPage, 0);
    put(file, start, Elf64_Dyn{DT_SONAME, {1}});
    put(file, kPage, Elf64_Dyn{DT_RUNPATH, {8}});
    put(file, kPage + sizeof(Elf64_Dyn), Elf64_Dyn{DT_NULL, {0}});
    std::copy(file.begin() + kPage, file.begin() + 2 * kPage, file.begin() + 2 * kPage);
    put(file, 2 * kPage, Elf64_Dyn{DT_RPATH, {8}});
    elf::ProgramHeaders headers;
    headers.loads = {{base, 0, 2 * kPage, 2 * kPage}, {base + kPage, 2 * kPage, 0x20, 0x20}};
    headers.dynamic_vaddr = base + start;
    const struct {
        const char* name;
        std::uint64_t vaddr;  // where the later segment maps the copy
        bool read;
    } cases[] = {
        {"over the page of a later entry", base + kPage, false},
        {"over the page after the section", base + 2 * kPage, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        headers.loads[1].vaddr = c.vaddr;
        const auto dynamic = elf::dynamic_section(file, headers, kPage);
        if (!c.read) {
            ASSERT_FALSE(dynamic);
            EXPECT_EQ(dynamic.error(), elf::MapFault::remapped);
            continue;
        }
        ASSERT_TRUE(dynamic && *dynamic);
        EXPECT_EQ((*dynamic)->offset, start);
        EXPECT_EQ((*dynamic)->entries, 3u);
    }
}

// A library whose dynamic section's page a later segment maps again, from a copy of that page
// whose dynamic section carries the DT_RUNPATH that the file's own has set aside: what glibc reads
// is the copy. The later segment takes the place of a PT_NOTE, which nothing needs to load.
//
// With `empty`, that segment is of size 0, at an address inside the page (glibc maps the whole page
// from the copy all the same). glibc reserves a library's addresses up to the end of its last
// segment, so the last one must still end where the library does: the empty segment lies at the
// data segment's end when that is on the page, else a segment in the place of PT_GNU_EH_FRAME
// (which loading does not need) maps the data segment's later pages again as it does.
Image remapped_library(const Image& file, bool empty = false) {
    const auto header = get<Elf64_Ehdr>(file, 0);
    std::optional<Elf64_Phdr> dynamic, data;
    std::optional<std::size_t> note, frame;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        const auto phdr = get<Elf64_Phdr>(file, phdr_at(file, i));
        if (phdr.p_type == PT_DYNAMIC)
            dynamic = phdr;
        if (phdr.p_type == PT_NOTE && dynamic)
            note = i;
        if (phdr.p_type == PT_GNU_EH_FRAME && note)
            frame = i;
    }
    for (std::size_t i = 0; i < header.e_phnum && dynamic && !data; ++i) {
        const auto phdr = get<Elf64_Phdr>(file, phdr_at(file, i));
        if (phdr.p_type == PT_LOAD && phdr.p_vaddr <= dynamic->p_vaddr &&
            dynamic->p_vaddr < phdr.p_vaddr + phdr.p_filesz) {
            data = phdr;
        }
    }
    if (!dynamic || !data || !note)
        return {};
    const std::uint64_t page = dynamic->p_vaddr & ~(kPage - 1);
    const std::uint64_t from =
        (data->p_offset & ~(kPage - 1)) + (page - (data->p_vaddr & ~(kPage - 1)));
    const std::uint64_t length = data->p_vaddr + data->p_filesz - page;
    Image out = file;
    out.resize((out.size() + kPage - 1) & ~(kPage - 1));
    const std::uint64_t copy = out.size();
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
               file.begin() + static_cast<std::ptrdiff_t>(from + length));
    // The file's own DT_RUNPATH set aside; the copy's kept.
    const std::size_t own =
        entry_of(file, data->p_offset + (dynamic->p_vaddr - data->p_vaddr), DT_RUNPATH);
    if (own == 0)
        return {};
    put<std::int64_t>(out, own, kSetAsideSearchPathTag);
    Elf64_Phdr load = *data;
    load.p_offset = copy;
    load.p_vaddr = load.p_paddr = page;
    load.p_filesz = length;
    load.p_memsz = data->p_vaddr + data->p_memsz - page;
    load.p_align = kPage;
    if (empty) {
        const std::uint64_t end = data->p_vaddr + data->p_memsz;
        const std::uint64_t at = end < page + kPage && end > page ? end : page + 0x10;
        load.p_vaddr = load.p_paddr = at;
        load.p_offset = copy + (at - page);
        load.p_filesz = load.p_memsz = 0;
        if (end >= page + kPage) {
            if (!frame)
                return {};
            Elf64_Phdr tail = *data;
            tail.p_vaddr = tail.p_paddr = page + kPage;
            const std::uint64_t skipped = tail.p_vaddr - data->p_vaddr;
            tail.p_offset = data->p_offset + skipped;
            tail.p_filesz = data->p_filesz > skipped ? data->p_filesz - skipped : 0;
            tail.p_memsz = data->p_memsz - skipped;
            tail.p_align = kPage;
            put(out, phdr_at(out, *frame), tail);
        }
    }
    put(out, phdr_at(out, *note), load);
    return out;
}

using LibraryLoader = test::ApprovedSetTest;

TEST_F(LibraryLoader, AMemberWhoseDynamicSectionALaterSegmentMapsAgainIsRefused) {
    // The sibling carrying the DT_RUNPATH "$ORIGIN/user-libs".
    const Image file = test::read_file_bytes(test::shape_file("image-runpath", "libsgimage.so"));
    const Image remapped = remapped_library(file);
    ASSERT_FALSE(remapped.empty()) << "the linker laid the library out otherwise";
    // glibc alone reads the copy's search path, which the file's own dynamic section no longer
    // shows ($ORIGIN of a memfd is /proc/self/fd).
    const auto folders = test::glibc_search_list_of_bytes(remapped);
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/proc/self/fd/user-libs"), folders.end());

    ElfReadRefusal why;
    EXPECT_FALSE(read_elf_dependencies(remapped, &why));
    EXPECT_EQ(why.fault, ElfReadFault::remapped);
    EXPECT_FALSE(search_path_tag_offsets(remapped));

    test::write_file_bytes(folder_.path() / "libremapped.so", remapped);
    ::testing::internal::CaptureStderr();
    auto loaded = load_one("libremapped.so", digest_in_folder("libremapped.so"));
    const std::string written = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(written, std::string(program_invocation_short_name) + ": the libraries of " + dir_ +
                           " were not loaded: libremapped.so has another segment map other bytes "
                           "over the pages of its dynamic section, so the dynamic linker would "
                           "read there what the file does not show: no setting changes that\n");
}

TEST(ElfProgramHeaders, AnEmptySegmentMapsThePageItLiesInAsGlibcDoes) {
    // glibc's own search list judges: the segment of size 0 inside the dynamic section's page
    // maps the copy whose DT_RUNPATH the file's own dynamic section no longer shows.
    const Image file = test::read_file_bytes(test::shape_file("image-runpath", "libsgimage.so"));
    const Image remapped = remapped_library(file, true);
    ASSERT_FALSE(remapped.empty()) << "the linker laid the library out otherwise";
    const auto folders = test::glibc_search_list_of_bytes(remapped);
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/proc/self/fd/user-libs"), folders.end());
    ElfReadRefusal why;
    EXPECT_FALSE(read_elf_dependencies(remapped, &why));
    EXPECT_EQ(why.fault, ElfReadFault::remapped);
    EXPECT_FALSE(search_path_tag_offsets(remapped));
}

}  // namespace
}  // namespace bv::platform
