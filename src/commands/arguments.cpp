/*
 * Reads one command call's arguments and writes the JSON texts of command answers. The constructor
 * parses the argument text once and keeps it only when it is an object. The header's `required`
 * and `optional` templates and `any` all look keys up through `find`. Every failure, missing key
 * or refused value, is formatted by `argument_error`.
 */
#include "commands/arguments.hpp"

#include "records/json_rules.hpp"
#include "records/json_value.hpp"

namespace bv::commands {

// For key "reason" and command "x", the result reads: invalid args `reason` for command `x`:
// <cause>.
std::string argument_error(std::string_view key, std::string_view command, std::string_view cause) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += cause;
    return text;
}

// `object_` starts as an empty object, so a failed parse or a non-object value leaves every key
// absent instead of failing the construction.
Arguments::Arguments(std::string_view command, std::string_view args_json)
    : command_(command), object_(nlohmann::json::object()) {
    auto parsed = records::parse_json_value(args_json);
    if (parsed && parsed->is_object()) {
        object_ = std::move(*parsed);
    }
}

// Returns a pointer into `object_`, valid only while this `Arguments` lives. A null result is how
// callers see an absent key.
const nlohmann::json* Arguments::find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

std::string Arguments::missing(std::string_view key) const {
    std::string cause = "command ";
    cause += command_;
    cause += " missing required key ";
    cause += key;
    return argument_error(key, command_, cause);
}

std::expected<nlohmann::json, std::string> Arguments::any(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return std::unexpected(missing(key));
    }
    return *value;
}

std::string json_null() {
    return "null";
}

// The text is quoted and escaped by `append_json_string`, so the result is a JSON string literal.
std::string json_text(std::string_view text) {
    std::string out;
    records::append_json_string(out, text);
    return out;
}

std::string json_uuid(const Uuid& id) {
    return json_text(id.to_string());
}

// Written as plain decimal digits, which is a valid JSON number.
std::string json_unsigned(std::uint64_t number) {
    return std::to_string(number);
}

}  // namespace bv::commands
