// A copy of a shared library in which the dynamic linker finds no search path of its own: its
// DT_RPATH and DT_RUNPATH entries given a tag the dynamic linker passes over, every other byte the
// file's own. The approved-set loader loads such a copy of a library whose search path holds
// $ORIGIN (library_loader.hpp), read from the verified bytes as untrusted input.
//
// Promises:
// - Only an ELF file of this machine's class, byte order and architecture, of type ET_DYN, is
//   read; anything else, and any offset or size that leaves the file, gives nothing.
// - The dynamic section is found where the dynamic linker reads it: at the PT_DYNAMIC address, up
//   to its DT_NULL, as glibc maps the PT_LOAD segments by pages (elf_program_headers.hpp).
//   When no segment maps it from the file, when another segment's pages map other bytes over it,
//   when it is rewritten in place and so must be one segment's memory alone (another's memory
//   overlapping it even with the same bytes), when it lies over the ELF header or the program
//   headers, when a PT_LOAD segment is larger in the file than in memory, or when no DT_NULL ends
//   it inside the segment's file bytes, the search paths cannot be set aside, and nothing is
//   given.
// - The copy differs from the file only in the tag words (the first eight bytes) of the DT_RPATH
//   and DT_RUNPATH entries before that DT_NULL, each of which then holds kSetAsideSearchPathTag;
//   a copy made again from the copy is the same copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bv::platform {

// The tag the copy gives a DT_RPATH or DT_RUNPATH entry: one of the operating system's range
// (DT_LOOS to DT_HIOS) that no system defines. glibc keeps the entries of the tags it knows, each
// range of them in a table of its own, and passes over every other tag without a word; so the
// entry is neither searched nor refused, and the entries around it keep their places.
inline constexpr std::int64_t kSetAsideSearchPathTag = 0x6f5e0000;

// The file offsets of the tag words of the DT_RPATH and DT_RUNPATH entries, in the order of the
// dynamic section; empty when there are none (or no dynamic section at all); none when they cannot
// be set aside (see above).
std::optional<std::vector<std::uint64_t>> search_path_tag_offsets(
    std::span<const std::uint8_t> file);

// The file with those entries given kSetAsideSearchPathTag; none when they cannot be.
std::optional<std::vector<std::uint8_t>> without_search_paths(std::span<const std::uint8_t> file);

// Whether `copy` is `file` with its search paths set aside: of the same size, equal to it byte for
// byte except the tag words search_path_tag_offsets finds in `file`, each of which holds
// kSetAsideSearchPathTag in `copy`.
bool search_paths_set_aside(std::span<const std::uint8_t> file, std::span<const std::uint8_t> copy);

// Whether a DT_RPATH or DT_RUNPATH text holds $ORIGIN as glibc reads it, anywhere in an element:
// "${ORIGIN}", or "$ORIGIN" not followed by a letter, a digit or '_' ("$ORIGINAL" is no $ORIGIN).
bool holds_origin(const std::string& text);

}  // namespace bv::platform
