/*
 * Turns a push button's custom-draw state into the colours, scale and caption flags the painter
 * draws with. read_button_state folds the window and item bits into a button_state, and
 * choose_button_look maps that state to a button_look by a fixed precedence. All of it is pure
 * arithmetic on the arguments.
 */
#include "button_look.hpp"

namespace canvas {

namespace {

struct role_colours {
    rgb fill;
    rgb border;
    rgb text;
};

constexpr role_colours kPrimaryNormal{{220, 31, 61}, {176, 20, 44}, {255, 255, 255}};
constexpr role_colours kPrimaryPressed{{176, 20, 44}, {148, 16, 37}, {255, 255, 255}};
constexpr role_colours kPrimaryHot{{220, 31, 61}, {232, 51, 79}, {255, 255, 255}};
constexpr role_colours kSecondaryNormal{{255, 255, 255}, {135, 141, 151}, {23, 25, 31}};
constexpr role_colours kSecondaryPressed{{225, 228, 232}, {85, 91, 102}, {23, 25, 31}};
constexpr role_colours kSecondaryHot{{237, 239, 241}, {85, 91, 102}, {23, 25, 31}};
constexpr role_colours kDisabled{{231, 232, 230}, {207, 210, 213}, {139, 145, 153}};

}  // namespace

button_state read_button_state(bool primary, bool window_enabled, std::uint32_t item_state,
                               std::uint32_t ui_state) {
    button_state s{};
    s.primary = primary;
    // Disabled if either the window or the item state says so.
    s.disabled = !window_enabled || (item_state & kItemDisabled) != 0;
    // Focus counts only while the user-interface state does not hide focus cues.
    s.focused = (item_state & kItemFocus) != 0 && (ui_state & kUiHideFocus) == 0;
    s.pressed = (item_state & kItemSelected) != 0;
    s.hot = (item_state & kItemHot) != 0;
    return s;
}

button_look choose_button_look(const button_state& s) {
    role_colours c{};
    if (s.disabled) {
        c = kDisabled;
    } else if (s.pressed) {
        c = s.primary ? kPrimaryPressed : kSecondaryPressed;
    } else if (s.hot) {
        c = s.primary ? kPrimaryHot : kSecondaryHot;
    } else {
        c = s.primary ? kPrimaryNormal : kSecondaryNormal;
    }
    button_look look{c.fill, c.border, c.text, false};
    if (s.focused && !s.disabled) {
        look.border = kFocusBorder;
    }
    look.inner_outline = !s.disabled && (s.hot || s.focused);
    return look;
}

// Rounds to the nearest multiple of 96: 120 dpi gives 168 / 96 = 1, 144 gives 2, 240 gives 3.
int display_scale(int logical_dpi) {
    if (logical_dpi <= 96) {
        return 1;
    }
    return (logical_dpi + 48) / 96;
}

std::uint32_t caption_flags(std::uint32_t ui_state, std::uint32_t ex_style) {
    std::uint32_t flags = kTextCenter | kTextVCenter | kTextSingleLine;
    // Accelerator underlines are dropped while the user-interface state hides them.
    if ((ui_state & kUiHideAccel) != 0) {
        flags |= kTextHidePrefix;
    }
    if ((ex_style & kExRtlReading) != 0) {
        flags |= kTextRtlReading;
    }
    return flags;
}

}  // namespace canvas
