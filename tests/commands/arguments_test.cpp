/*
 * Checks the text Arguments gives when a command's JSON arguments lack a key, hold the wrong type
 * or fail a reader. Each failure is wrapped as "invalid args `key` for command `name`: cause". The
 * file also checks the JSON answer helpers. Each case builds Arguments from the command name and
 * the raw argument text, then reads one key through required, optional or any with a records
 * reader.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_setup.hpp"

namespace bv::commands {
namespace {

using records::read_text_value;
using records::read_u32_value;
using records::read_u8_value;
using records::read_uuid_value;

// The text an argument read ends with, or "ok".
template <typename T>
std::string outcome(const std::expected<T, std::string>& read) {
    // Turns an expected read into one comparable string, so that every case can be checked with
    // EXPECT_EQ.
    return read ? std::string("ok") : read.error();
}

TEST(Arguments, ErrorTexts) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string command;
        std::string args;
        std::string key;
        // A plain function pointer: the lambdas below capture nothing, so each converts to it.
        std::string (*read)(const Arguments&, const std::string&);
        std::string expected;
    };
    auto text = [](const Arguments& a, const std::string& k) {
        return outcome(a.required(k, &read_text_value));
    };
    auto id = [](const Arguments& a, const std::string& k) {
        return outcome(a.required(k, &read_uuid_value));
    };
    auto finger = [](const Arguments& a, const std::string& k) {
        return outcome(a.required(k, &read_u8_value));
    };
    auto subject = [](const Arguments& a, const std::string& k) {
        return outcome(a.required(k, &records::read_subject_type_value));
    };
    // optional accepts an absent key and null alike; only a present value reaches the reader.
    auto offset = [](const Arguments& a, const std::string& k) {
        return outcome(a.optional(k, &read_u32_value));
    };
    auto setup = [](const Arguments& a, const std::string& k) {
        return outcome(a.required(k, &records::read_secugen_setup_value));
    };
    // any takes whatever JSON value is there, null included, but still requires the key to exist.
    auto value = [](const Arguments& a, const std::string& k) { return outcome(a.any(k)); };

    // An empty `expected` marks a refusal whose cause text comes from the reader; the loop below
    // checks those by their frame instead of matching them whole.
    const Case cases[] = {
        {"desktop_identify", R"({"subjectType":"member"})", "action", subject,
         "invalid args `action` for command `desktop_identify`: command desktop_identify missing "
         "required key action"},
        // Arguments that are not an object lack every key.
        {"desktop_enroll", "[1]", "finger", finger,
         "invalid args `finger` for command `desktop_enroll`: command desktop_enroll missing "
         "required key finger"},
        {"desktop_enroll", "", "finger", finger,
         "invalid args `finger` for command `desktop_enroll`: command desktop_enroll missing "
         "required key finger"},
        {"desktop_enroll", R"({"finger":256})", "finger", finger,
         "invalid args `finger` for command `desktop_enroll`: invalid value: expected an integer "
         "from 0 to 255"},
        {"desktop_select_reader", R"({"deviceId":"not-a-uuid-secret"})", "deviceId", id, ""},
        {"desktop_select_reader", R"({"deviceId":"Z0f8fad5b-d9cb-469f-a165-70867728950e"})",
         "deviceId", id, ""},
        {"desktop_select_reader", R"({"deviceId":")" + uuid + R"("})", "deviceId", id, "ok"},
        {"desktop_cache_get", R"({"key":7})", "key", text,
         "invalid args `key` for command `desktop_cache_get`: invalid type: expected a string"},
        {"desktop_identify", R"({"subjectType":"guest-secret"})", "subjectType", subject, ""},
        {"desktop_pending_attendance", R"({"offset":null})", "offset", offset, "ok"},
        {"desktop_pending_attendance", R"({})", "offset", offset, "ok"},
        {"desktop_pending_attendance", R"({"offset":-1})", "offset", offset, ""},
        {"desktop_pair_secugen", R"({"config":{"deviceId":")" + uuid + R"(","secret":1}})",
         "config", setup, ""},
        {"desktop_cache_put", R"({"key":"view-preferences","value":null})", "value", value, "ok"},
        {"desktop_cache_put", R"({"key":"view-preferences"})", "value", value,
         "invalid args `value` for command `desktop_cache_put`: command desktop_cache_put "
         "missing required key value"},
        // Keys nobody asks for are ignored.
        {"desktop_cache_get", R"({"key":"reader-options","extra":[1,2]})", "key", text, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Builds a fresh Arguments from the case's own text for each read.
        const std::string got = c.read(Arguments(c.command, c.args), c.key);
        if (c.expected.empty()) {
            // A refusal whose cause is the reader's own text: check the frame around it and
            // that nothing of the value comes back.
            const std::string prefix =
                "invalid args `" + c.key + "` for command `" + c.command + "`: ";
            // rfind at position 0 is a starts-with test.
            EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
            // The cause after the frame must not be empty.
            EXPECT_GT(got.size(), prefix.size()) << got;
            // "secret", "Z0f8" and "-1" occur only in the refused inputs, so finding one would
            // mean the value was echoed back.
            EXPECT_EQ(got.find("secret"), std::string::npos) << got;
            EXPECT_EQ(got.find("Z0f8"), std::string::npos) << got;
            EXPECT_EQ(got.find("-1"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

TEST(Arguments, UuidCauseNamesTheParser) {
    // The one-character "x" fails the length check, and the cause still carries the parser's
    // prefix after the frame.
    const auto read = Arguments("desktop_remove_reader", R"({"deviceId":"x"})")
                          .required("deviceId", &read_uuid_value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("invalid args `deviceId` for command `desktop_remove_reader`: "
                                 "UUID parsing failed: ",
                                 0),
              0u)
        << read.error();
}

TEST(Arguments, AnswersAsJsonText) {
    EXPECT_EQ(json_null(), "null");
    // The quote and the line feed are escaped as in JSON text.
    EXPECT_EQ(json_text("a\"b\n"), R"("a\"b\n")");
    // A value wider than 32 bits is written in full.
    EXPECT_EQ(json_unsigned(1765000000000), "1765000000000");
}

}  // namespace
}  // namespace bv::commands
