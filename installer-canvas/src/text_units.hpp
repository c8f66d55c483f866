// UTF-16 literals in the code-unit type in use: wchar_t in the Windows build, char16_t in the
// Linux rule tests. CANVAS_TEXT(Unit, "word") names the same ASCII word in either, so a word is
// written once and the Windows side can hand it straight to the system's UTF-16 calls.
#pragma once

#include <type_traits>

namespace canvas {

template <typename Unit>
constexpr const Unit* pick_text(const wchar_t* wide, const char16_t* utf16) {
    static_assert(std::is_same_v<Unit, wchar_t> || std::is_same_v<Unit, char16_t>,
                  "text is UTF-16: wchar_t on Windows, char16_t in tests");
    if constexpr (std::is_same_v<Unit, char16_t>) {
        return utf16;
    } else {
        return wide;
    }
}

}  // namespace canvas

// An ASCII string literal as a UTF-16 literal of Unit (adjacent literals take the prefix).
#define CANVAS_TEXT(Unit, ascii) ::canvas::pick_text<Unit>(L"" ascii, u"" ascii)
