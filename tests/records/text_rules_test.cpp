/*
 * Checks the record text rules: three byte-set predicates that flag characters a reference, an
 * e-mail local part or a serial may not hold, the length validators, the White_Space blank test
 * and trim, and the JSON value parser's nesting limit, duplicate keys and error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/json_value.hpp"
#include "records/text_rules.hpp"

namespace bv::records {
namespace {

TEST(TextRules, PredicatesByByteSet) {
    struct Case {
        std::string text;
        bool reference, email, serial;
    };
    // Read across a row: '.' is refused only in references, '+' in references and serials but not
    // in e-mail local parts, and space, '/', ',' and a non-ASCII byte by all three; an empty text
    // has no invalid character.
    const Case cases[] = {
        {"", false, false, false},  {"Ab9_-", false, false, false},    {"a.b", true, false, false},
        {"a+b", true, false, true}, {"a b", true, true, true},         {"a/b", true, true, true},
        {"a,b", true, true, true},  {"caf\xc3\xa9", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_invalid_reference_char(c.text), c.reference) << c.text;
        EXPECT_EQ(has_invalid_email_local_char(c.text), c.email) << c.text;
        EXPECT_EQ(has_invalid_serial_char(c.text), c.serial) << c.text;
    }
}

TEST(TextRules, LengthHelpers) {
    // A reference holds 1 to 64 characters, an e-mail local part at most 64 and a serial at most
    // 15; one character more fails.
    EXPECT_FALSE(valid_reference(""));
    EXPECT_TRUE(valid_reference(std::string(64, 'a')));
    EXPECT_FALSE(valid_reference(std::string(65, 'a')));
    EXPECT_TRUE(valid_email_local(std::string(64, '.')));
    EXPECT_FALSE(valid_email_local(std::string(65, '.')));
    EXPECT_TRUE(valid_serial(std::string(15, '1')));
    EXPECT_FALSE(valid_serial(std::string(16, '1')));
}

TEST(TextRules, UnicodeWhiteSpaceBlankAndTrim) {
    struct Case {
        std::string text;
        bool blank;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", true, ""},
        {" \t\n\r\v\f", true, ""},
        {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85", true, ""},  // NBSP, U+3000, U+2028, NEL
        {"\xe3\x80\x80 a b\xc2\xa0", false, "a b"},
        {"\xe2\x80\x8b", false, "\xe2\x80\x8b"},  // zero-width space is not White_Space
        {"\x1f", false, "\x1f"},
        {" \xff ", false, " \xff "},  // not UTF-8: never blank, never trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

TEST(JsonValue, DepthLimitAndLastKeyWins) {
    // Nesting of 128 arrays passes and 129 fails; a 100000-byte run of unclosed open brackets is
    // refused too.
    EXPECT_TRUE(parse_json_value(std::string(128, '[') + std::string(128, ']')));
    EXPECT_TRUE(parse_json_value(std::string(128, '[') + "1" + std::string(128, ']')));
    EXPECT_FALSE(parse_json_value(std::string(129, '[') + std::string(129, ']')));
    EXPECT_FALSE(parse_json_value(std::string(100000, '[')));
    // With a repeated key the later value is kept, here 2.
    auto v = parse_json_value(R"({"a":1,"a":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
    auto bad = parse_json_value(R"({"password":"hunter2")");
    ASSERT_FALSE(bad);
    // The error message does not echo the string value from the broken input.
    EXPECT_EQ(bad.error().find("hunter2"), std::string::npos);
    EXPECT_FALSE(parse_json_value("1 2"));
    EXPECT_FALSE(parse_json_value(""));
}

}  // namespace
}  // namespace bv::records
