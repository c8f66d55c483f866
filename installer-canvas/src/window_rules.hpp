// Class-name and style rules that decide which windows the plug-in hooks: dialogs and plain
// labels may drag the installer window; only plain push buttons are painted.
#pragma once

#include <cstdint>

#include "text_units.hpp"

namespace canvas {

constexpr std::uint32_t kLabelNotify = 0x100;
constexpr std::uint32_t kLabelTypeMask = 0x1F;
constexpr std::uint32_t kLabelIcon = 3;
constexpr std::uint32_t kLabelBitmap = 14;
constexpr std::uint32_t kButtonTypeBitsNotPush = 0xE;

// equal(a, b) answers whether two NUL-terminated UTF-16 texts are the same, case included; the
// plug-in asks the system's exact comparison.
template <typename Unit, typename Equal>
bool is_dialog_class(const Unit* class_name, Equal&& equal) {
    return equal(class_name, CANVAS_TEXT(Unit, "#32770"));
}

// Only these two spellings name a label here; other capitalisations do not.
template <typename Unit, typename Equal>
bool is_label_class(const Unit* class_name, Equal&& equal) {
    return equal(class_name, CANVAS_TEXT(Unit, "Static")) ||
           equal(class_name, CANVAS_TEXT(Unit, "STATIC"));
}

// A label drags unless it is clickable; a clickable icon or picture label drags only when the
// caller allows it or it has been attached.
inline bool label_drags(std::uint32_t style, bool allowed_or_attached) {
    if ((style & kLabelNotify) == 0) {
        return true;
    }
    const std::uint32_t type = style & kLabelTypeMask;
    return (type == kLabelIcon || type == kLabelBitmap) && allowed_or_attached;
}

inline bool is_push_button_style(std::uint32_t style) {
    return (style & kButtonTypeBitsNotPush) == 0;
}

}  // namespace canvas
