// The page arguments of every command. Whatever the page sends, a failure is one argument error
// that never repeats any part of a value it was given: a password or a pairing code sent in the
// wrong shape must not come back in the sentence.
//
// Two runs per input: the arguments as sent, and a marked copy in which "§" stands between every
// two characters of every text (and every nested key) the page sent. The program's own sentences
// are plain ASCII, so a "§" in an error, or any character from beyond ASCII, means that part of
// a value came back. Numbers are checked by length: no error holds a run of more than ten digits,
// the widest bound the readers name.
//
// Input: one byte choosing the command (its place in the command table), then the JSON text of
// the argument object.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "fuzz_support.hpp"
#include "records/json_rules.hpp"
#include "records/json_value.hpp"

namespace {

using bv::fuzz::check;
using json = nlohmann::json;

// Words the program itself declares (member keys, enumeration values) stay unmarked, so the
// marked copy still reaches the readers behind them; a UUID stays unmarked for the same reason.
constexpr std::string_view kOwnWords[] = {
    "deviceId", "branchId",         "unitId",   "databaseId",  "deviceIndex",
    "address",  "username",         "password", "subjectType", "expectedSerial",
    "member",   "caCertificatePem", "staff",    "check_in",    "check_out",
};

bool stays_unmarked(const std::string& text) {
    for (std::string_view word : kOwnWords) {
        if (text == word)
            return true;
    }
    return bv::parse_uuid(text).has_value();
}

std::string marked(const std::string& text) {
    if (stays_unmarked(text))
        return text;
    std::string out = "\xC2\xA7";
    for (char c : text) {
        // A new character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && out.size() > 2)
            out += "\xC2\xA7";
        out += c;
    }
    return out + "\xC2\xA7";
}

json marked(const json& value) {
    if (value.is_string())
        return marked(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value)
            out.push_back(marked(item));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items())
            out[marked(key)] = marked(item);
        return out;
    }
    return value;
}

void check_error(const bv::commands::CommandDefinition& command, std::string_view args_json) {
    const bv::commands::Arguments args(command.name, args_json);
    auto prepared = command.prepare(args);
    if (prepared)
        return;
    const std::string& error = prepared.error();
    const std::string prefix = "invalid args `";
    check(error.starts_with(prefix), "a failure is an argument error");
    std::size_t digits = 0;
    for (char c : error) {
        auto b = static_cast<unsigned char>(c);
        check(b >= 0x20 && b < 0x7F, "an argument error holds nothing of the value");
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        check(digits <= 10, "an argument error holds no number of the value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto table = bv::commands::command_table();
    const auto& command = table[data[0] % table.size()];
    const std::string_view args_json = bv::fuzz::as_text(data + 1, size - 1);
    check_error(command, args_json);

    auto parsed = bv::records::parse_json_value(args_json);
    if (!parsed || !parsed->is_object())
        return 0;
    // Top-level keys are the argument names the command asks for; only what lies under them is
    // the page's value.
    json copy = json::object();
    for (const auto& [key, value] : parsed->items())
        copy[key] = marked(value);
    check_error(command, bv::records::write_json_value(copy));
    return 0;
}
