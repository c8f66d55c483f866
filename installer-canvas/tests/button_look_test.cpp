// Colours by role and state, the focus border, the inner outline, the display scale and the
// caption flags of the push-button painter.
#include "button_look.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>

namespace canvas {
namespace {

// Expected colours as red, green and blue components; some roles share a value, such as the
// primary pressed fill and the primary border.
constexpr rgb kPrimaryFill{220, 31, 61};
constexpr rgb kPrimaryBorder{176, 20, 44};
constexpr rgb kPrimaryPressedFill{176, 20, 44};
constexpr rgb kPrimaryPressedBorder{148, 16, 37};
constexpr rgb kPrimaryHotBorder{232, 51, 79};
constexpr rgb kWhite{255, 255, 255};
constexpr rgb kSecondaryBorder{135, 141, 151};
constexpr rgb kSecondaryPressedFill{225, 228, 232};
constexpr rgb kSecondaryHotFill{237, 239, 241};
constexpr rgb kSecondaryDarkBorder{85, 91, 102};
constexpr rgb kInk{23, 25, 31};
constexpr rgb kDisabledFill{231, 232, 230};
constexpr rgb kDisabledBorder{207, 210, 213};
constexpr rgb kDisabledText{139, 145, 153};

// item_state carries the owner-draw item bits (selected, hot, focus, disabled) and ui_state the
// keyboard-cue bits. expected is the complete look the painter should choose.
struct look_case {
    std::string name;
    bool primary;
    bool enabled;
    std::uint32_t item_state;
    std::uint32_t ui_state;
    button_look expected;
};

// Lets a failing case print under its name instead of as raw bytes.
void PrintTo(const look_case& c, std::ostream* os) {
    *os << c.name;
}

class ButtonLook : public ::testing::TestWithParam<look_case> {};

// Each of the four look fields is checked on its own, so a failure names the one that went wrong.
TEST_P(ButtonLook, FollowsRoleAndStatePrecedence) {
    const look_case& c = GetParam();
    const button_look look =
        choose_button_look(read_button_state(c.primary, c.enabled, c.item_state, c.ui_state));
    EXPECT_EQ(look.fill, c.expected.fill);
    EXPECT_EQ(look.border, c.expected.border);
    EXPECT_EQ(look.text, c.expected.text);
    EXPECT_EQ(look.inner_outline, c.expected.inner_outline);
}

// The case names become test names, so each must be a unique identifier. The table fixes the
// precedence: disabled, from the window or the item bit, beats everything; pressed sets fill and
// border over hot; hot adds the inner outline; focus swaps in kFocusBorder and keeps the outline
// unless kUiHideFocus hides focus cues.
INSTANTIATE_TEST_SUITE_P(
    States, ButtonLook,
    ::testing::Values(
        look_case{
            "primary_normal", true, true, 0, 0, {kPrimaryFill, kPrimaryBorder, kWhite, false}},
        look_case{"primary_pressed",
                  true,
                  true,
                  kItemSelected,
                  0,
                  {kPrimaryPressedFill, kPrimaryPressedBorder, kWhite, false}},
        look_case{"primary_hot",
                  true,
                  true,
                  kItemHot,
                  0,
                  {kPrimaryFill, kPrimaryHotBorder, kWhite, true}},
        look_case{"pressed_beats_hot_and_keeps_outline",
                  true,
                  true,
                  kItemSelected | kItemHot,
                  0,
                  {kPrimaryPressedFill, kPrimaryPressedBorder, kWhite, true}},
        look_case{"secondary_normal", false, true, 0, 0, {kWhite, kSecondaryBorder, kInk, false}},
        look_case{"secondary_pressed",
                  false,
                  true,
                  kItemSelected,
                  0,
                  {kSecondaryPressedFill, kSecondaryDarkBorder, kInk, false}},
        look_case{"secondary_hot",
                  false,
                  true,
                  kItemHot,
                  0,
                  {kSecondaryHotFill, kSecondaryDarkBorder, kInk, true}},
        look_case{"focused_gets_ink_border",
                  true,
                  true,
                  kItemFocus,
                  0,
                  {kPrimaryFill, kFocusBorder, kWhite, true}},
        look_case{"focused_pressed_secondary",
                  false,
                  true,
                  kItemFocus | kItemSelected,
                  0,
                  {kSecondaryPressedFill, kFocusBorder, kInk, true}},
        look_case{"hidden_focus_cues_are_not_focus",
                  true,
                  true,
                  kItemFocus,
                  kUiHideFocus,
                  {kPrimaryFill, kPrimaryBorder, kWhite, false}},
        look_case{"disabled_window_beats_everything",
                  true,
                  false,
                  kItemSelected | kItemHot | kItemFocus,
                  0,
                  {kDisabledFill, kDisabledBorder, kDisabledText, false}},
        look_case{"disabled_item_state",
                  false,
                  true,
                  kItemDisabled | kItemHot | kItemFocus,
                  0,
                  {kDisabledFill, kDisabledBorder, kDisabledText, false}}),
    [](const auto& info) { return info.param.name; });

// A dots-per-inch value and the whole-number scale the painter should use for it.
struct scale_case {
    int dpi;
    int scale;
};

void PrintTo(const scale_case& c, std::ostream* os) {
    *os << c.dpi << " dpi";
}

class DisplayScale : public ::testing::TestWithParam<scale_case> {};

TEST_P(DisplayScale, RoundsToWholeSteps) {
    EXPECT_EQ(display_scale(GetParam().dpi), GetParam().scale);
}

// The scale is dpi divided by 96 rounded half up, never below 1. For example, 143 gives 1.49, so
// 1; 144 gives 1.5, so 2; 240 gives 2.5, so 3; and 0 still gives 1.
INSTANTIATE_TEST_SUITE_P(Resolutions, DisplayScale,
                         ::testing::Values(scale_case{0, 1}, scale_case{72, 1}, scale_case{96, 1},
                                           scale_case{120, 1}, scale_case{143, 1},
                                           scale_case{144, 2}, scale_case{192, 2},
                                           scale_case{240, 3}, scale_case{288, 3}));

// The caption is always centred on one line. Only kUiHideAccel hides the mnemonic underline,
// hidden focus cues change nothing, and the right-to-left reading extended style adds
// kTextRtlReading.
TEST(CaptionFlags, HidesPrefixAndReadsRightToLeftOnlyWhenAsked) {
    constexpr std::uint32_t base = kTextCenter | kTextVCenter | kTextSingleLine;
    EXPECT_EQ(caption_flags(0, 0), base);
    EXPECT_EQ(caption_flags(kUiHideAccel, 0), base | kTextHidePrefix);
    EXPECT_EQ(caption_flags(kUiHideFocus, 0), base);
    EXPECT_EQ(caption_flags(0, kExRtlReading), base | kTextRtlReading);
}

}  // namespace
}  // namespace canvas
