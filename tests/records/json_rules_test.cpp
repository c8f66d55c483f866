/*
 * Tests the JSON reading and writing rules on two input roads: strict text parsing through
 * parse_strict, and parsing through nlohmann::json with parse_json_value followed by
 * node_from_value. both_roads runs one reader over both roads, so each table row states whether
 * the two roads agree or where they differ. The cases cover UUID spellings, integer ranges,
 * duplicate and undeclared keys read through Fields, enumeration forms, string escaping and key
 * order in the writers, the nesting limit, raw NULs and byte order marks, and failure messages
 * that must not echo the input.
 */
#include "records/json_rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/attendance.hpp"
#include "records/reader_setup.hpp"

namespace bv::records {
namespace {

using json = nlohmann::json;

// Reads `text` on both roads with `read`: strictly from text, and through a parsed JSON value.
template <typename Read>
auto both_roads(const std::string& text, Read read) {
    using R = decltype(read(Node{}));
    // Each lambda is called at once. A parse failure is wrapped as a Failure with an empty first
    // member and the parser's message as its cause, so parse errors and reader errors share the
    // reader's result type R.
    auto from_text = [&]() -> R {
        auto node = parse_strict(text);
        if (!node)
            return std::unexpected(Failure{{}, node.error()});
        return read(*node);
    }();
    // The value road can fail at two points: parse_json_value, and node_from_value, which also
    // refuses values nested too deeply (see DepthLimit).
    auto from_value = [&]() -> R {
        auto value = parse_json_value(text);
        if (!value)
            return std::unexpected(Failure{{}, value.error()});
        auto node = node_from_value(*value);
        if (!node)
            return std::unexpected(Failure{{}, node.error()});
        return read(*node);
    }();
    // Callers take .first as the text road and .second as the value road.
    return std::pair{from_text, from_value};
}

TEST(JsonRules, UuidForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Every accepted spelling must come out in this lowercase hyphenated form; only the text
    // road's result is compared.
    const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const Case cases[] = {
        {R"("0f8fad5b-d9cb-469f-a165-70867728950e")", true},
        {R"("0F8FAD5B-D9CB-469F-A165-70867728950E")", true},
        {R"("0f8fad5bd9cb469fa16570867728950e")", true},
        {R"("{0F8FAD5B-D9CB-469F-A165-70867728950E}")", true},
        {R"("urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e")", true},
        {R"("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e")", true},
        {R"("0f8fad5b-d9cb-469f-a165-70867728950")", false},    // 35 characters
        {R"("0f8fad5b-d9cb-469f-a165-70867728950e0")", false},  // 37 characters
        {R"("0f8fad5bd-9cb-469f-a165-70867728950e")", false},   // hyphen out of place
        {R"("0f8fad5b-d9cb-469f-a165-70867728950g")", false},
        {R"("{0f8fad5b-d9cb-469f-a165-70867728950e")", false},
        {R"("")", false},
        {"12", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        auto [text, value] = both_roads(c.text, read_uuid);
        EXPECT_EQ(text.has_value(), c.ok) << c.text;
        EXPECT_EQ(value.has_value(), c.ok) << c.text;
        // The message prefix is checked only for rejected JSON strings; "12" and "null" fail as
        // the wrong JSON type, so their message is not held to this prefix.
        if (c.ok) {
            EXPECT_EQ(text->to_string(), canonical);
        } else if (c.text.front() == '"') {
            EXPECT_EQ(text.error().cause.rfind("UUID parsing failed: ", 0), 0u) << c.text;
        }
        // read_uuid_value takes an already parsed json and must accept and refuse exactly the same
        // rows.
        auto argument = read_uuid_value(json::parse(c.text));
        EXPECT_EQ(argument.has_value(), c.ok) << c.text;
    }
}

TEST(JsonRules, IntegerKindsAreStrictLiterals) {
    struct Case {
        std::string text;
        bool u8, u32, i64;
    };
    // Ranges per column: u8 is 0 to 255, u32 is 0 to 4294967295, i64 is -9223372036854775808 to
    // 9223372036854775807. "-0" passes even the unsigned readers. Any literal with a fraction or
    // an exponent is refused, even when whole ("1.0", "1e2"), and so are quoted numbers, booleans
    // and null.
    const Case cases[] = {
        {"0", true, true, true},
        {"-0", true, true, true},
        {"255", true, true, true},
        {"256", false, true, true},
        {"4294967295", false, true, true},
        {"4294967296", false, false, true},
        {"-1", false, false, true},
        {"9223372036854775807", false, false, true},
        {"9223372036854775808", false, false, false},
        {"-9223372036854775808", false, false, true},
        {"18446744073709551616", false, false, false},
        {"1.0", false, false, false},
        {"1e2", false, false, false},
        {"7.5", false, false, false},
        {R"("5")", false, false, false},
        {"true", false, false, false},
        {"null", false, false, false},
    };
    for (const auto& c : cases) {
        auto [u8_text, u8_value] = both_roads(c.text, read_u8);
        auto [u32_text, u32_value] = both_roads(c.text, read_u32);
        auto [i64_text, i64_value] = both_roads(c.text, read_i64);
        EXPECT_EQ(u8_text.has_value(), c.u8) << c.text;
        EXPECT_EQ(u8_value.has_value(), c.u8) << c.text;
        EXPECT_EQ(u32_text.has_value(), c.u32) << c.text;
        EXPECT_EQ(u32_value.has_value(), c.u32) << c.text;
        EXPECT_EQ(i64_text.has_value(), c.i64) << c.text;
        EXPECT_EQ(i64_value.has_value(), c.i64) << c.text;
    }
    // Checks that the boundary values come through exactly, not just that the reads succeed; the
    // minimum is taken from the value road.
    EXPECT_EQ(*both_roads("4294967295", read_u32).first, 4294967295u);
    EXPECT_EQ(*both_roads("-9223372036854775808", read_i64).second, INT64_MIN);
}

// A small record: "a" required, "b" optional; the policy under test decides undeclared keys.
constexpr std::string_view kTwoKeys[] = {"a", "b"};

// required and optional return bare values, so any failure has to be held inside f and reported by
// finish; the result must go out through finish, not be returned directly.
template <UndeclaredKeys Policy>
Decoded<std::pair<std::string, std::optional<std::string>>> read_two(const Node& node) {
    Fields f(node, kTwoKeys, Policy);
    std::pair<std::string, std::optional<std::string>> out;
    out.first = f.required(0, read_text);
    out.second = f.optional(1, read_text);
    return f.finish(std::move(out));
}

TEST(JsonRules, DuplicatesAndUndeclaredKeysOnBothRoads) {
    struct Case {
        std::string text;
        bool text_ok;   // strict road
        bool value_ok;  // the value road keeps the last of a repeated key
        std::string a;  // "a" as read, where the read succeeds
        bool refuse;    // undeclared keys refused
    };
    // A duplicate "a" fails the strict road, even when spelled with an escape, while the value
    // road keeps "2". Under ignore, an undeclared "z" may repeat and hold any value. "b":null
    // passes even under refuse, so a null optional counts as absent. A null required field, a
    // missing "a" and a top-level array all fail.
    const Case cases[] = {
        {R"({"a":"1","a":"2"})", false, true, "2", false},
        {R"({"a":"1","\u0061":"2"})", false, true, "2", false},  // escaped spelling, same key
        {R"({"a":"1","z":0,"z":{"deep":[1]}})", true, true, "1", false},
        {R"({"a":"1","z":0})", false, false, "", true},
        {R"({"a":"1","A":"2"})", false, false, "", true},  // keys are case-sensitive
        {R"({"b":"x"})", false, false, "", false},
        {R"({"a":"1","b":null})", true, true, "1", true},
        {R"({"a":null})", false, false, "", false},
        {R"(["1"])", false, false, "", false},
    };
    for (const auto& c : cases) {
        // The policy is a template argument, so each branch instantiates its own reader.
        auto [text, value] = c.refuse ? both_roads(c.text, read_two<UndeclaredKeys::refuse>)
                                      : both_roads(c.text, read_two<UndeclaredKeys::ignore>);
        EXPECT_EQ(text.has_value(), c.text_ok) << c.text;
        EXPECT_EQ(value.has_value(), c.value_ok) << c.text;
        if (value) {
            EXPECT_EQ(value->first, c.a) << c.text;
        }
    }
    // Exact messages on the text road, with the field name in backticks.
    auto dup = both_roads(R"({"a":"1","a":"2"})", read_two<UndeclaredKeys::ignore>).first;
    EXPECT_EQ(dup.error().describe(), "duplicate field `a`");
    auto missing = both_roads(R"({})", read_two<UndeclaredKeys::ignore>).first;
    EXPECT_EQ(missing.error().describe(), "missing field `a`");
}

TEST(JsonRules, EnumerationForms) {
    struct Case {
        std::string text;
        std::optional<SubjectType> text_road, value_road;
    };
    const auto staff = SubjectType::staff;
    // Accepted forms are a bare string or an object whose only member has a null value. Case
    // changes, whitespace and non-null member values are refused. A repeated key fails strictly
    // but collapses to one member on the value road.
    const Case cases[] = {
        {R"("staff")", staff, staff},
        {R"("member")", SubjectType::member, SubjectType::member},
        {R"({"staff":null})", staff, staff},
        {R"("Staff")", {}, {}},
        {R"(" staff")", {}, {}},
        {R"({"staff":{}})", {}, {}},
        {R"({"staff":0})", {}, {}},
        {R"({"staff":null,"member":null})", {}, {}},
        {R"({"staff":null,"staff":null})", {}, staff},  // the value keeps one member
        {R"({})", {}, {}},
        {"1", {}, {}},
        {"null", {}, {}},
        {R"(["staff"])", {}, {}},
    };
    // The cast takes the position in texts as the enumerator's value, so the order of texts must
    // follow SubjectType.
    auto read = [](const Node& n) -> Decoded<SubjectType> {
        constexpr std::string_view texts[] = {"member", "staff"};
        auto i = read_enum_index(n, texts);
        if (!i)
            return std::unexpected(i.error());
        return static_cast<SubjectType>(*i);
    };
    for (const auto& c : cases) {
        auto [text, value] = both_roads(c.text, read);
        EXPECT_EQ(text ? std::optional(*text) : std::nullopt, c.text_road) << c.text;
        EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.value_road) << c.text;
        // read_subject_type_value works on a parsed json and must match the value road row for
        // row.
        auto argument = read_subject_type_value(json::parse(c.text));
        EXPECT_EQ(argument ? std::optional(*argument) : std::nullopt, c.value_road) << c.text;
    }
    // This error is a plain string naming the accepted spellings.
    EXPECT_EQ(read_attendance_action_value("checkin").error(),
              "unknown variant, expected `check_in` or `check_out`");
}

TEST(JsonRules, EscapeTableGolden) {
    std::string all;
    // Starts at 1 because NUL is checked separately below.
    for (int c = 1; c < 0x80; ++c)
        all += static_cast<char>(c);
    all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // é, €, an emoji
    const std::string expected =
        "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e"
        "\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a"
        "\\u001b\\u001c\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMN"
        "OPQRSTUVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\xc3\xa9\xe2\x82\xac"
        "\xf0\x9f\x98\x80\"";
    EXPECT_EQ(write_json_value(all), expected);
    // Must equal nlohmann's own dump with no indent and non-ASCII characters left raw.
    EXPECT_EQ(write_json_value(all), json(all).dump(-1, ' ', false));
    JsonWriter w;
    // The explicit length keeps the NUL; a one-argument "\0" would give an empty string.
    w.string(std::string("\0", 1));
    EXPECT_EQ(w.text(), "\"\\u0000\"");

    // Ill-formed UTF-8 never throws; each bad sequence becomes U+FFFD and the text reads back.
    const std::string bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
    for (const auto& b : bad) {
        std::string out = write_json_value(b);
        EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos);
        // The replacement output must itself be valid strict JSON.
        EXPECT_TRUE(parse_strict(out)) << out;
    }
}

TEST(JsonRules, ValuesSortKeysByByteAndWritersKeepTheirOrder) {
    json v = json::parse(R"({"b":1,"a":{"z":[true,null,-3,2.5],"\u00e9":"x","Z":"y"},"":0})");
    // Keys sort by raw bytes: "" first, "Z" (0x5A) before "z" (0x7A), and "é", whose first byte is
    // 0xC3, after ASCII. Numbers keep their form (-3, 2.5).
    EXPECT_EQ(write_json_value(v), R"({"":0,"a":{"Z":"y","z":[true,null,-3,2.5],"é":"x"},"b":1})");
    JsonWriter w;
    // Calls chain because each returns the writer; keys come out in call order, and the writer
    // places the commas.
    w.begin_object().key("z").begin_array().unsigned_integer(1).integer(-2).end_array();
    w.key("a").begin_object().end_object().key("m").null().end_object();
    EXPECT_EQ(w.text(), R"({"z":[1,-2],"a":{},"m":null})");
}

TEST(JsonRules, DepthLimit) {
    auto nest = [](int n, const std::string& open, const std::string& close) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += open;
        s += "1";
        for (int i = 0; i < n; ++i)
            s += close;
        return s;
    };
    struct Case {
        std::string text;
        bool ok;
    };
    // 128 levels pass and 129 fail for arrays and objects alike. An unterminated run of 200000 '['
    // must also fail with the depth message rather than an end-of-input one, so the limit is
    // enforced as nesting grows.
    const Case cases[] = {
        {nest(128, "[", "]"), true},       {nest(129, "[", "]"), false},
        {nest(128, "{\"k\":", "}"), true}, {nest(129, "{\"k\":", "}"), false},
        {std::string(200000, '['), false},
    };
    for (const auto& c : cases) {
        auto strict = parse_strict(c.text);
        EXPECT_EQ(strict.has_value(), c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_NE(strict.error().find("deeper than 128"), std::string::npos);
        }
    }
    // A value built in code deeper than the limit is refused rather than walked.
    json deep = 1;
    for (int i = 0; i < 200; ++i)
        deep = json::array({deep});
    // The nlohmann value is 200 arrays deep, beyond the 128 limit.
    EXPECT_FALSE(node_from_value(deep));
}

TEST(JsonRules, NulBytesAndAByteOrderMarkAreNoJsonText) {
    using namespace std::string_literals;
    // Counting top-level items shows the accepted strings below stayed one element.
    const auto read = [](const Node& n) -> Decoded<std::size_t> {
        if (n.type == Node::Type::array)
            return n.items.size();
        if (n.type == Node::Type::object)
            return n.members.size();
        return std::unexpected(Failure{{}, "neither array nor object"});
    };
    // The s suffix keeps embedded NULs; a plain char pointer would stop at the first one. Refused
    // rows include a NUL after a complete value, inside a string, before the value, and a leading
    // byte order mark.
    const std::string refused[] = {
        "[]\0garbage"s, "\0"s,         "{\"a\":1}\0"s,    "[1,\0 2]"s,
        " \0[]"s,       "[\"a\0b\"]"s, "\xEF\xBB\xBF{}"s, "\xEF\xBB\xBF[]"s,
    };
    for (const auto& text : refused) {
        auto [strict, value] = both_roads(text, read);
        EXPECT_FALSE(strict) << text.size();
        EXPECT_FALSE(value) << text.size();
    }
    // An escaped NUL inside a string is ordinary JSON, and so is U+FEFF inside a string.
    for (const auto& text : {R"(["a\u0000b"])"s, "[\"\xEF\xBB\xBF\"]"s}) {
        auto [strict, value] = both_roads(text, read);
        ASSERT_TRUE(strict) << text;
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*strict, 1u);
        EXPECT_EQ(*value, 1u);
    }
}

TEST(JsonRules, FailuresNeverQuoteWhatWasRead) {
    const std::string secret = "canary-not-a-secret";
    // Covers an unterminated object, a trailing comma, a raw control byte in a string, a bare
    // word, empty text and two top-level values.
    const std::string texts[] = {
        R"({"password":"canary-not-a-secret")",
        R"({"password":"canary-not-a-secret",})",
        "{\"password\":\"canary-not-a-secret\x01\"}",
        R"({"password":canary-not-a-secret})",
        "",
        "1 2",
    };
    for (const auto& t : texts) {
        auto n = parse_strict(t);
        ASSERT_FALSE(n) << t;
        EXPECT_EQ(n.error().find(secret), std::string::npos) << n.error();
    }
    // The third config puts the canary in an undeclared key name, so key names must not be echoed
    // either.
    const json configs[] = {
        json::parse(R"({"deviceId":"canary-not-a-secret"})"),
        json::parse(R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e",
            "branchId":"0f8fad5b-d9cb-469f-a165-70867728950e","address":"https://10.0.0.5",
            "username":"admin","password":"canary-not-a-secret","subjectType":"canary-not-a-secret"})"),
        json::parse(R"({"deviceId":"0f8fad5b-d9cb-469f-a165-70867728950e",
            "branchId":"0f8fad5b-d9cb-469f-a165-70867728950e","address":"https://10.0.0.5",
            "username":"admin","password":"canary-not-a-secret","canary-not-a-secret":1,
            "subjectType":"staff"})"),
    };
    for (const auto& c : configs) {
        auto r = read_terminal_setup_value(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
    }
    // The message names the field path in backticks and lists the accepted variants, never the
    // offending value.
    EXPECT_EQ(read_terminal_setup_value(configs[1]).error(),
              "`subjectType`: unknown variant, expected `member` or `staff`");
}

}  // namespace
}  // namespace bv::records
