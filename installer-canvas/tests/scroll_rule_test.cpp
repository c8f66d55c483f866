// When the details text box shows its vertical scroll bar.
#include "scroll_rule.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <limits>
#include <string>

namespace canvas {
namespace {

// Answers as an edit control would; lines are line_height apart starting at y = 2.
struct fake_text_box {
    // Scroll information is unavailable by default, which sends the rule to measure lines in a
    // 100-unit-high formatting rectangle.
    scroll_info_answer info{false, 0, 0, 0};
    format_rect_answer rect{0, 100};
    std::int64_t lines = 0;
    std::int64_t second_line_index = 10;
    int line_height = 16;
    bool positions_fail = false;

    scroll_info_answer scroll_info() { return info; }
    format_rect_answer format_rect() { return rect; }
    std::int64_t line_count() { return lines; }
    std::int64_t line_index(int) { return second_line_index; }
    // Packs the y coordinate in the high word and x = 4 in the low word. The first character sits
    // at y = 2 and every later one at 2 + line_height, so the measured line height equals
    // line_height; -1 stands for a failed query.
    std::int64_t position_of_char(std::int64_t i) {
        if (positions_fail) {
            return -1;
        }
        const int y = 2 + (i == 0 ? 0 : line_height);
        return static_cast<std::int64_t>((static_cast<std::uint32_t>(y) << 16) | 4u);
    }
};

struct scroll_case {
    std::string name;
    fake_text_box box;
    scroll_action expected;
};

// The page must hold the range from min to max for the bar to hide. With page 5, the range 0 to 4
// (5 positions) hides and 0 to 5 (6 positions) shows.
fake_text_box with_info(std::uint32_t page, std::int32_t min, std::int32_t max) {
    fake_text_box b;
    b.info = {true, page, min, max};
    b.lines = 1;  // would hide; the scroll information must win
    return b;
}

fake_text_box with_lines(std::int64_t lines, int height, format_rect_answer rect = {0, 100}) {
    fake_text_box b;
    b.lines = lines;
    b.line_height = height;
    b.rect = rect;
    return b;
}

void PrintTo(const scroll_case& c, std::ostream* os) {
    *os << c.name;
}

class ScrollRule : public ::testing::TestWithParam<scroll_case> {};

TEST_P(ScrollRule, DecidesFromScrollInformationOrMeasuredLines) {
    fake_text_box box = GetParam().box;
    EXPECT_EQ(decide_scroll_bar(box), GetParam().expected);
}

fake_text_box failing_positions() {
    fake_text_box b = with_lines(10, 16);
    b.positions_fail = true;
    return b;
}

fake_text_box no_second_line() {
    fake_text_box b = with_lines(10, 16);
    b.second_line_index = -1;
    return b;
}

// With a page of 0 the scroll information is set aside, and the ten 16-unit lines are measured
// instead.
fake_text_box page_zero() {
    fake_text_box b = with_lines(10, 16);
    b.info = {true, 0, 0, 9};
    return b;
}

// Measured cases compare lines times line height with the rectangle height: 6 × 16 = 96 fits in
// 100 and hides, while 7 × 16 = 112 shows. A min of 10 above a max of 0 shows because the range is
// taken unsigned. The widest rectangle spans 2^32 − 1 units without overflow, so ten 1-unit lines
// hide. No lines, an empty rectangle, a line height of zero or less, a missing second line and
// failed positions all leave the bar unchanged.
INSTANTIATE_TEST_SUITE_P(
    Boxes, ScrollRule,
    ::testing::Values(
        scroll_case{"page5_range0to9_shows", with_info(5, 0, 9), scroll_action::show},
        scroll_case{"page5_range0to4_hides", with_info(5, 0, 4), scroll_action::hide},
        scroll_case{"page5_range0to5_shows", with_info(5, 0, 5), scroll_action::show},
        scroll_case{"range_compared_unsigned", with_info(5, 10, 0), scroll_action::show},
        scroll_case{"page_zero_measures_lines", page_zero(), scroll_action::show},
        scroll_case{"one_line_hides", with_lines(1, 16), scroll_action::hide},
        scroll_case{"ten_lines_of_16_in_100_shows", with_lines(10, 16), scroll_action::show},
        scroll_case{"six_lines_of_16_in_100_hides", with_lines(6, 16), scroll_action::hide},
        scroll_case{"seven_lines_of_16_in_100_shows", with_lines(7, 16), scroll_action::show},
        scroll_case{"no_lines_unchanged", with_lines(0, 16), scroll_action::unchanged},
        scroll_case{"empty_rectangle_unchanged", with_lines(10, 16, {50, 50}),
                    scroll_action::unchanged},
        scroll_case{"widest_rectangle_hides",
                    with_lines(10, 1,
                               {std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max()}),
                    scroll_action::hide},
        scroll_case{"flat_lines_unchanged", with_lines(10, 0), scroll_action::unchanged},
        scroll_case{"upward_lines_unchanged", with_lines(10, -16), scroll_action::unchanged},
        scroll_case{"no_second_line_unchanged", no_second_line(), scroll_action::unchanged},
        scroll_case{"no_positions_unchanged", failing_positions(), scroll_action::unchanged}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace canvas
