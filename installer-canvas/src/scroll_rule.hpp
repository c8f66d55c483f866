// Whether the details text box shows its vertical scroll bar: only when its text overflows.
// The scroll information decides when the box has a page; otherwise the lines are measured.
// Any answer that cannot be trusted leaves the scroll bar as it is.
#pragma once

#include <cstdint>

namespace canvas {

enum class scroll_action { unchanged, show, hide };

struct scroll_info_answer {
    bool ok;
    std::uint32_t page;
    std::int32_t min;
    std::int32_t max;
};

struct format_rect_answer {
    std::int32_t top;
    std::int32_t bottom;
};

// Probe answers the text box's questions:
//   scroll_info_answer scroll_info();
//   format_rect_answer format_rect();
//   std::int64_t line_count();
//   std::int64_t line_index(int line);            // first character of a line, negative: none
//   std::int64_t position_of_char(std::int64_t i); // packed x/y, -1: none
template <typename Probe>
scroll_action decide_scroll_bar(Probe& probe) {
    const scroll_info_answer info = probe.scroll_info();
    if (info.ok && info.page != 0) {
        const std::uint32_t range =
            static_cast<std::uint32_t>(info.max) - static_cast<std::uint32_t>(info.min) + 1u;
        return info.page < range ? scroll_action::show : scroll_action::hide;
    }
    const format_rect_answer rect = probe.format_rect();
    const std::int64_t lines = probe.line_count();
    if (lines <= 0 || rect.bottom <= rect.top) {
        return scroll_action::unchanged;
    }
    if (lines == 1) {
        return scroll_action::hide;
    }
    const std::int64_t second = probe.line_index(1);
    if (second < 0) {
        return scroll_action::unchanged;
    }
    const std::int64_t first_pos = probe.position_of_char(0);
    const std::int64_t second_pos = probe.position_of_char(second);
    if (first_pos == -1 || second_pos == -1) {
        return scroll_action::unchanged;
    }
    const auto y_of = [](std::int64_t packed) {
        return static_cast<std::int16_t>((static_cast<std::uint32_t>(packed) >> 16) & 0xFFFFu);
    };
    const int line_height = y_of(second_pos) - y_of(first_pos);
    if (line_height <= 0) {
        return scroll_action::unchanged;
    }
    // bottom > top, so their difference fits an unsigned 32-bit number; 32-bit division keeps the
    // 32-bit plug-in free of the compiler's 64-bit division helpers.
    const std::uint32_t height =
        static_cast<std::uint32_t>(rect.bottom) - static_cast<std::uint32_t>(rect.top);
    const std::uint32_t visible = height / static_cast<std::uint32_t>(line_height);
    return lines > static_cast<std::int64_t>(visible) ? scroll_action::show : scroll_action::hide;
}

}  // namespace canvas
