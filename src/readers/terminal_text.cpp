/*
 * Accepts a terminal text only when it is non-empty, within the byte limit, valid UTF-8 and not
 * blank, then walks its code points and refuses any C0 or C1 control character.
 */
#include "readers/terminal_text.hpp"

#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::readers {

bool is_valid_terminal_text(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit || !is_valid_utf8(text) || records::is_blank(text))
        return false;
    bool clean = true;
    for_each_code_point(text, [&clean](char32_t c) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            clean = false;
    });
    return clean;
}

}  // namespace bv::readers
