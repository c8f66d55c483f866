// The page arguments of one command call, and how a command's answer is written.
//
// Promises:
// - A call's arguments are one JSON object. Text that is not a JSON object (or nests deeper than
//   the JSON rules allow) reads as an object without keys, so every required key is missing.
// - Every failure is the one text "invalid args `<key>` for command `<name>`: <cause>", the cause
//   being the missing-key text or the reader's own description. Readers describe what they
//   expected, never the value they were given, so no argument (a password, a pairing code) is
//   ever echoed back.
// - Keys a command does not ask for are ignored.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace bv::commands {

// The answer of a command: the JSON text of its value, or one user sentence.
using CommandResult = std::expected<std::string, std::string>;

// A reader of one argument value; its failure text is the cause put after the argument error's
// prefix.
template <typename T>
using ValueReader = std::expected<T, std::string> (*)(const nlohmann::json&);

std::string argument_error(std::string_view key, std::string_view command, std::string_view cause);

class Arguments {
  public:
    Arguments(std::string_view command, std::string_view args_json);

    // Absent (or an argument text that is no object) fails with the missing-key cause.
    template <typename T>
    std::expected<T, std::string> required(std::string_view key, ValueReader<T> read) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr) {
            return std::unexpected(missing(key));
        }
        return wrap(key, read(*value));
    }

    // Absent and null alike give none.
    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key,
                                                          ValueReader<T> read) const {
        const nlohmann::json* value = find(key);
        if (value == nullptr || value->is_null()) {
            return std::optional<T>{};
        }
        auto read_value = wrap(key, read(*value));
        if (!read_value) {
            return std::unexpected(std::move(read_value.error()));
        }
        return std::optional<T>(std::move(*read_value));
    }

    // Any JSON value, null included; only an absent key fails.
    std::expected<nlohmann::json, std::string> any(std::string_view key) const;

  private:
    const nlohmann::json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;

    template <typename T>
    std::expected<T, std::string> wrap(std::string_view key,
                                       std::expected<T, std::string> read_value) const {
        if (!read_value) {
            return std::unexpected(argument_error(key, command_, read_value.error()));
        }
        return read_value;
    }

    std::string command_;
    nlohmann::json object_;  // an object; empty when the call's text was not one
};

// Answers written as JSON text.
std::string json_null();
std::string json_text(std::string_view text);
std::string json_uuid(const Uuid& id);
std::string json_unsigned(std::uint64_t number);

}  // namespace bv::commands
