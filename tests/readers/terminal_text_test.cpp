/*
 * Checks is_valid_terminal_text against a table. Text passes when it fits the byte limit (64 bytes
 * pass, 65 fail) and holds a visible character. Empty or blank text, tabs, DEL, U+0085 and
 * malformed UTF-8 all fail.
 */
#include "readers/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bv::readers {
namespace {

TEST(TerminalText, Table) {
    EXPECT_TRUE(is_valid_terminal_text("operator", 64));
    EXPECT_TRUE(is_valid_terminal_text(std::string(64, 'a'), 64));
    EXPECT_FALSE(is_valid_terminal_text(std::string(65, 'a'), 64));
    EXPECT_TRUE(is_valid_terminal_text("op\xc3\xa9rateur", 64));
    EXPECT_FALSE(is_valid_terminal_text("", 64));
    EXPECT_FALSE(is_valid_terminal_text("    ", 64));
    EXPECT_FALSE(is_valid_terminal_text("\xe3\x80\x80", 64));  // U+3000 only
    EXPECT_FALSE(is_valid_terminal_text("a\tb", 64));
    EXPECT_FALSE(is_valid_terminal_text("a\x7f", 64));
    EXPECT_FALSE(is_valid_terminal_text("a\xc2\x85z", 64));  // U+0085
    EXPECT_FALSE(is_valid_terminal_text("a\xff", 64));
}

}  // namespace
}  // namespace bv::readers
