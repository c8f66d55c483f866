/*
 * Checks UUID parsing of the hyphenated, plain-hex, braced and urn:uuid forms in either letter
 * case, refusal of malformed text with a non-empty error, a name-based version 5 value and random
 * version 4 values.
 */
#include <gtest/gtest.h>

#include <set>

#include "util/uuid.hpp"

namespace bv {
namespace {

TEST(Uuid, ReadsTheFourFormsAndWritesOne) {
    const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // Every form, in either letter case, prints back as the same lower-case hyphenated and
    // plain-hex text.
    for (std::string_view form :
         {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
          "6ba7b8109dad11d180b400c04fd430c8", "{6BA7B810-9dad-11d1-80b4-00c04fd430c8}",
          "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
          "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
        auto u = parse_uuid(form);
        ASSERT_TRUE(u) << form << ": " << u.error();
        EXPECT_EQ(u->to_string(), canonical);
        EXPECT_EQ(u->to_simple(), "6ba7b8109dad11d180b400c04fd430c8");
    }
}

TEST(Uuid, RefusesMalformedTexts) {
    for (std::string_view bad : {
             "",
             "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35
             "6ba7b810-9dad-11d1-80b4-00c04fd430c80",   // 37
             "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen out of place
             "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hex
             "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // wrong brackets
             "urn:uid:x6ba7b810-9dad-11d1-80b4-00c04fd430c8",
             "6ba7b810+9dad+11d1+80b4+00c04fd430c8",
         }) {
        auto u = parse_uuid(bad);
        EXPECT_FALSE(u) << bad;
        if (!u) {
            EXPECT_FALSE(u.error().empty());
        }
    }
}

TEST(Uuid, Version5MatchesTheRfcExample) {
    auto dns = parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(dns);
    // The name is hashed together with the namespace UUID, so the result is fixed for this pair.
    EXPECT_EQ(uuid_v5(*dns, "www.example.com").to_string(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(Uuid, Version4IsRandomWithVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid u = uuid_v4();
        // The high nibble of byte 6 carries version 4 and the top two bits of byte 8 the variant
        // 10; 64 draws with no repeat show that the other bits vary.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] >> 6, 2);
        seen.insert(u.to_string());
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace bv
