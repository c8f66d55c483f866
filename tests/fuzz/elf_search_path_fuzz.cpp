// The copy of a library without its search paths, made from bytes the loader did not write. Any
// bytes: the verdict is stable; a copy differs from them only in the tag words of DT_RPATH and
// DT_RUNPATH entries, each of which held one of those tags and now holds the set-aside tag; it
// carries no search path for the dependency reader either; a copy of the copy is the copy; and the
// check of a copy refuses one that differs anywhere else. The same bytes as names: an image built
// from them (the first line its SONAME, the second its DT_RUNPATH, the third its DT_RPATH, the
// rest its dependencies; with the first byte odd, two segments mapping it) is copied keeping every
// name but its search paths, or, with two segments, not copied at all.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "elf_image.hpp"
#include "fuzz_support.hpp"
#include "platform/loader/elf_dependencies.hpp"
#include "platform/loader/elf_search_path.hpp"

namespace {

using bv::fuzz::check;
using bv::platform::kSetAsideSearchPathTag;

std::int64_t tag_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::int64_t tag = 0;
    std::memcpy(&tag, bytes.data() + offset, sizeof tag);
    return tag;
}

// The properties of one input's copy.
void check_copy(std::span<const std::uint8_t> file, std::size_t flip) {
    const auto offsets = bv::platform::search_path_tag_offsets(file);
    check(offsets == bv::platform::search_path_tag_offsets(file), "the verdict is stable");
    const auto copy = bv::platform::without_search_paths(file);
    check(copy.has_value() == offsets.has_value(),
          "a copy is made exactly when the tags are found");
    if (!copy)
        return;
    check(copy->size() == file.size(), "the copy has the file's size");
    const auto in_tag_word = [&](std::size_t at) {
        return std::any_of(offsets->begin(), offsets->end(),
                           [&](std::uint64_t offset) { return at >= offset && at - offset < 8; });
    };
    for (std::uint64_t offset : *offsets) {
        check(offset <= file.size() - 8, "a tag word lies in the file");
        const std::int64_t was = tag_at(file, offset);
        check(was == DT_RPATH || was == DT_RUNPATH, "only a search path's tag is set aside");
        check(tag_at(*copy, offset) == kSetAsideSearchPathTag, "it holds the set-aside tag");
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
        if (file[at] != (*copy)[at])
            check(in_tag_word(at), "the copy differs only in the tag words");
    }
    check(bv::platform::search_paths_set_aside(file, *copy), "the check accepts the copy");
    check(bv::platform::without_search_paths(*copy) == copy, "a copy of the copy is the copy");
    check(bv::platform::search_path_tag_offsets(*copy) == std::vector<std::uint64_t>{},
          "the dynamic linker finds no search path in the copy");
    const auto read = bv::platform::read_elf_dependencies(*copy);
    check(!read || read->search_paths.empty(), "the reader finds no search path in the copy");
    if (!file.empty() && !in_tag_word(flip % file.size())) {
        std::vector<std::uint8_t> changed = *copy;
        changed[flip % file.size()] ^= 0x01;
        check(!bv::platform::search_paths_set_aside(file, changed),
              "the check refuses a copy that differs elsewhere");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const std::size_t flip = size > 1 ? std::size_t{data[0]} * 256 + data[1] : 0;
    check_copy(file, flip);

    // The bytes as lines of names, NUL bytes dropped.
    std::vector<std::string> lines(1);
    for (std::uint8_t byte : file) {
        if (byte == '\n' && lines.size() < 16)
            lines.emplace_back();
        else if (byte != '\0')
            lines.back().push_back(static_cast<char>(byte));
    }
    lines.resize(std::max<std::size_t>(lines.size(), 3));
    bv::test::ElfImageShape shape;
    if (!lines[0].empty())
        shape.soname = lines[0];
    if (!lines[1].empty())
        shape.runpath = lines[1];
    if (!lines[2].empty())
        shape.rpath = lines[2];
    shape.needed.assign(lines.begin() + 3, lines.end());
    shape.overlapping_load = size > 0 && (data[0] & 1) != 0;
    const std::vector<std::uint8_t> image = bv::test::elf_image(shape);
    check_copy(image, flip);
    const auto copy = bv::platform::without_search_paths(image);
    check(copy.has_value() != shape.overlapping_load,
          "an image is copied exactly when one segment maps it");
    if (copy) {
        const auto read = bv::platform::read_elf_dependencies(*copy);
        check(read && read->soname == shape.soname && read->needed == shape.needed &&
                  read->search_paths.empty(),
              "the copy of an image reads back its names without its search paths");
    }
    return 0;
}
