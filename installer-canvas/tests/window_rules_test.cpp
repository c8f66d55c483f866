// Which windows may drag the installer window and which buttons are painted.
#include "window_rules.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <string>

namespace canvas {
namespace {

// Each name carries the expected answer of both the dialog test and the label test.
struct class_case {
    std::u16string name;
    bool dialog;
    bool label;
};

// Prints only the unit count, not the UTF-16 name.
void PrintTo(const class_case& c, std::ostream* os) {
    *os << "class name of " << c.name.size() << " units";
}

class ClassNames : public ::testing::TestWithParam<class_case> {};

// The plug-in compares with the system's exact comparison; here, code unit by code unit.
bool same(const char16_t* a, const char16_t* b) {
    // Comparing whole strings means a prefix or an extension never matches: "#3277" and "#327700"
    // both differ from "#32770".
    return std::u16string(a) == std::u16string(b);
}

// Because `same` is exact, the table's acceptance of "Static" and "STATIC" but not "static"
// requires the label check itself to try exactly those spellings.
TEST_P(ClassNames, MatchExactly) {
    EXPECT_EQ(is_dialog_class(GetParam().name.c_str(), same), GetParam().dialog);
    EXPECT_EQ(is_label_class(GetParam().name.c_str(), same), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClassNames,
    ::testing::Values(class_case{u"#32770", true, false}, class_case{u"#3277", false, false},
                      class_case{u"#327700", false, false}, class_case{u"Static", false, true},
                      class_case{u"STATIC", false, true}, class_case{u"static", false, false},
                      class_case{u"StaticX", false, false}, class_case{u"Button", false, false},
                      class_case{u"", false, false}));

struct label_case {
    std::uint32_t style;
    bool allowed;
    bool drags;
};

void PrintTo(const label_case& c, std::ostream* os) {
    *os << "style " << std::hex << c.style << (c.allowed ? " allowed" : "");
}

class LabelStyles : public ::testing::TestWithParam<label_case> {};

// Per the table, without bit 0x100 a label always drags, whatever its low bits. With 0x100 set it
// drags only when allowed and its type is 0x3, 0xE or 0x23. 0x4 does not drag.
TEST_P(LabelStyles, ClickableLabelsDragOnlyAsIconsOrPicturesWhenAllowed) {
    EXPECT_EQ(label_drags(GetParam().style, GetParam().allowed), GetParam().drags);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, LabelStyles,
    ::testing::Values(label_case{0x0, false, true}, label_case{0x50000000, false, true},
                      label_case{0x3, false, true}, label_case{0x100, true, false},
                      label_case{0x100 | 0x3, true, true}, label_case{0x100 | 0x3, false, false},
                      label_case{0x100 | 0xE, true, true}, label_case{0x100 | 0xE, false, false},
                      label_case{0x100 | 0x23, true, true}, label_case{0x100 | 0x4, true, false}));

// 0x50010001 still counts, so the check looks only at the low type bits, and only types 0 and 1
// pass.
TEST(PushButtonStyle, OnlyPlainAndDefaultPushButtons) {
    EXPECT_TRUE(is_push_button_style(0x0));
    EXPECT_TRUE(is_push_button_style(0x1));
    EXPECT_TRUE(is_push_button_style(0x50010001));
    for (std::uint32_t type : {0x2u, 0x3u, 0x4u, 0x7u, 0x9u, 0xBu, 0xCu, 0xEu}) {
        EXPECT_FALSE(is_push_button_style(type)) << type;
    }
}

}  // namespace
}  // namespace canvas
