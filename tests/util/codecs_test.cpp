/*
 * Checks the codecs against fixed answers: standard and URL-safe Base64 in both directions,
 * lower-case hex, SHA-256 and SHA-1 digests, and UTF-8 validation.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace bv {
namespace {

TEST(Base64, EncodesAndDecodesKnownTexts) {
    struct Case {
        std::string plain, std, url;
    };
    // The URL form drops the '=' padding and uses '-' and '_' where the standard form has '+' and
    // '/'; the last row produces both of those characters.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.std);
        EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
        auto d = base64_decode(c.std);
        ASSERT_TRUE(d) << c.std;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
        auto u = base64url_decode(c.url);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(std::string(u->begin(), u->end()), c.plain);
    }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
    // The standard decoder wants complete padding, zero unused bits ("Zh==" and "Zm9=" carry stray
    // bits), no data after padding, and no space, line break, URL-alphabet or non-ASCII byte.
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n",
                                 "Zm-v", "=Zm9", "Zg=a", "Z\xc3\xa9v"}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
    // The URL decoder refuses padding, the standard '+' and '/', stray bits, and a one-character
    // text that no byte count can produce.
    for (std::string_view bad : {"Zg==", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zm9v="}) {
        EXPECT_FALSE(base64url_decode(bad)) << bad;
    }
}

TEST(Hex, LowerCase) {
    const std::uint8_t b[] = {0x00, 0xAB, 0x7f};
    EXPECT_EQ(hex_lower(b), "00ab7f");
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_lower(sha256(as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Utf8, AcceptsShortestFormsOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"\x80", false},  // lone continuation
        {"a\xe2\x82", false},
        {std::string("nul\0inside", 10), true},
    };
    // The embedded NUL counts as valid, so the check goes by the string's size rather than a
    // terminator.
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace bv
