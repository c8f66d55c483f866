/*
 * Checks UTF-16 to UTF-8 conversion, which replaces each unpaired surrogate and yields valid UTF-8
 * in every case here, and utf16_field, which reads a fixed-length field up to its first NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/utf16.hpp"
#include "util/utf8.hpp"

namespace bv {
namespace {

TEST(Utf16, DecodesPairsAndReplacesLoneSurrogates) {
    struct Case {
        const char* name;
        std::u16string input;
        std::string expected;
    };
    // In "two highs then a low" the first high has no low after it and is replaced, while the
    // second pairs with the low into one four-byte sequence.
    const Case cases[] = {
        {"ascii", u"Model 5", "Model 5"},
        {"two and three bytes", u"Caf\u00e9 \u20ac", "Caf\xc3\xa9 \xe2\x82\xac"},
        {"a pair", std::u16string{0xD83D, 0xDC4D}, "\xf0\x9f\x91\x8d"},
        {"lone low surrogate", std::u16string{0xDC00, u'x'}, "\xef\xbf\xbdx"},
        {"high surrogate then a letter", std::u16string{0xD800, u'x'}, "\xef\xbf\xbdx"},
        {"high surrogate as the last unit", std::u16string{u'a', 0xD800}, "a\xef\xbf\xbd"},
        {"two highs then a low", std::u16string{0xD800, 0xD800, 0xDC00},
         "\xef\xbf\xbd\xf0\x90\x80\x80"},
        {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"embedded NUL kept", std::u16string{u'a', 0, u'b'}, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        const std::string out = utf16_to_utf8(c.input);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(out)) << c.name;
    }
}

TEST(Utf16, FieldEndsAtTheFirstNulOrTheFieldsEnd) {
    // The given length bounds the read, so a field with no NUL is taken whole.
    const char16_t with_nul[4] = {u'a', u'b', 0, u'c'};
    EXPECT_EQ(utf16_field(with_nul, 4), u"ab");
    const char16_t full[3] = {u'x', u'y', u'z'};
    EXPECT_EQ(utf16_field(full, 3), u"xyz");
    const char16_t empty[2] = {0, u'q'};
    EXPECT_TRUE(utf16_field(empty, 2).empty());
}

}  // namespace
}  // namespace bv
