// How a hooked push button looks: its role and state decide the fill, border and text colours
// and whether an inner outline is drawn; the display resolution decides the scale of corners
// and insets; the user-interface state and reading order decide the caption's drawing flags.
// Pure rules, shared by the painter and its tests.
#pragma once

#include <cstdint>

namespace canvas {

struct rgb {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    friend constexpr bool operator==(const rgb&, const rgb&) = default;
};

// Flat background of the whole item rectangle, every role and state.
constexpr rgb kButtonBackground{246, 246, 244};
// Border of a focused, enabled button whatever its state.
constexpr rgb kFocusBorder{23, 25, 31};

// Custom-draw item state bits and user-interface state bits the painter reads.
constexpr std::uint32_t kItemSelected = 0x1;
constexpr std::uint32_t kItemDisabled = 0x4;
constexpr std::uint32_t kItemFocus = 0x10;
constexpr std::uint32_t kItemHot = 0x40;
constexpr std::uint32_t kUiHideFocus = 0x1;
constexpr std::uint32_t kUiHideAccel = 0x2;
constexpr std::uint32_t kExRtlReading = 0x2000;

// Text drawing flags (the values the system's text drawing call takes).
constexpr std::uint32_t kTextCenter = 0x1;
constexpr std::uint32_t kTextVCenter = 0x4;
constexpr std::uint32_t kTextSingleLine = 0x20;
constexpr std::uint32_t kTextRtlReading = 0x20000;
constexpr std::uint32_t kTextHidePrefix = 0x100000;

struct button_state {
    bool primary;
    bool disabled;
    bool pressed;
    bool hot;
    bool focused;
};

struct button_look {
    rgb fill;
    rgb border;
    rgb text;
    bool inner_outline;
};

// primary: the owner's direct child with control identifier 1.
button_state read_button_state(bool primary, bool window_enabled, std::uint32_t item_state,
                               std::uint32_t ui_state);

// Precedence: disabled, pressed, hot, normal; then a focused enabled button gets the focus
// border. The inner outline belongs to enabled buttons that are hot or focused.
button_look choose_button_look(const button_state& state);

// 1 up to 96 dots per inch, else (dpi + 48) / 96.
int display_scale(int logical_dpi);

std::uint32_t caption_flags(std::uint32_t ui_state, std::uint32_t ex_style);

}  // namespace canvas
