// The line a refused search writes on standard error, from texts of the environment and of
// libraries (a variable's elements, a library's path and search path): whatever bytes they hold,
// the description is one line of printable ASCII, the same each time and of bounded length, and
// the element quoted in it reads back exactly, its quotes, backslashes and every byte that is not
// printable ASCII written as \xNN; an element too long to show whole reads back as its beginning,
// and the line says right after the quote that it was cut, and from how many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/loader/library_loader_parts.hpp"

namespace {

using bv::fuzz::check;
using bv::platform::loader::FolderFault;

// The quoted text that starts at `at` (just after its opening quote), \xNN read back; none when it
// is not closed or holds another escape.
std::optional<std::string> unquoted(std::string_view line, std::size_t at) {
    std::string out;
    for (std::size_t i = at; i < line.size(); ++i) {
        if (line[i] == '"')
            return out;
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        if (i + 3 >= line.size() || line[i + 1] != 'x')
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(line.substr(i + 2, 2)), nullptr, 16));
        i += 3;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bv::fuzz::Input input(data, size);
    bv::platform::loader::SearchRefusal refusal;
    refusal.fault = static_cast<FolderFault>(input.byte() % 16);
    refusal.searched_maybe = input.flag();
    refusal.source = input.text();
    refusal.folder = input.text();
    refusal.searched = input.text();
    refusal.through = input.text();
    refusal.element = std::string(input.rest());
    const std::string line = bv::platform::loader::describe_refusal(refusal);
    check(line == bv::platform::loader::describe_refusal(refusal), "the line is stable");
    for (char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte >= 0x20 && byte <= 0x7e, "the line is one line of printable ASCII");
    }
    // source, element, searched folder, folder at fault, what that is to a mount
    constexpr std::size_t kShownTexts = 5;
    check(line.size() <= kShownTexts * (bv::platform::loader::kMostShownOfAText + 64) + 256,
          "the line is cut to a length a terminal shows");
    // A layer an overlay shows as relative or empty is named, quoted, with its overlay.
    const bool plain_through =
        refusal.through.size() <= bv::platform::loader::kMostShownOfAText &&
        std::all_of(refusal.through.begin(), refusal.through.end(),
                    [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if ((refusal.fault == FolderFault::empty || refusal.fault == FolderFault::relative) &&
        !refusal.through.empty() && plain_through &&
        refusal.folder.size() * 4 <= bv::platform::loader::kMostShownOfAText) {
        check(line.find("\", " + refusal.through + ", is ") != std::string::npos,
              "a relative or empty layer is named with its overlay");
    }
    const bool quotes_element =
        refusal.fault != FolderFault::empty &&
        (!refusal.folder.empty() || refusal.fault == FolderFault::relative ||
         refusal.fault == FolderFault::placeholder ||
         refusal.fault == FolderFault::leaves_sealed_folder ||
         refusal.fault == FolderFault::sealed_origin || refusal.fault == FolderFault::origin_kept);
    if (quotes_element) {
        const std::size_t holds = line.find(" holds \"");
        check(holds != std::string::npos, "the line quotes the element");
        // The source is escaped too, so its own quotes never end up as the element's.
        const auto element = unquoted(line, holds + 8);
        check(element.has_value() && refusal.element.starts_with(*element),
              "the quoted element reads back as the element's beginning");
        const std::size_t after = holds + 8 + line.substr(holds + 8).find('"') + 1;
        const std::string cut_note =
            "... (cut from " + std::to_string(refusal.element.size()) + " bytes)";
        const bool said_cut = line.compare(after, cut_note.size(), cut_note) == 0;
        check(said_cut == (element->size() < refusal.element.size()),
              "the element reads back whole unless the line says it was cut");
        check(!said_cut || !element->empty(), "a cut element still shows its beginning");
    }
    return 0;
}
