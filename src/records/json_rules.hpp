// The JSON rules every record reads and writes by.
//
// Reading from text goes through a strict tree (`Node`) that keeps every object member in the
// order met, so a record reader can refuse a repeated declared key (escaped spellings of one key
// decode to the same text and count as repeats), skip or refuse undeclared keys, and tell an
// absent member from a null one. Reading from a JSON value converts the value to the same tree
// (its keys are already unique: the value parser kept the last occurrence). Every parse refuses
// nesting deeper than kMaxJsonDepth, a raw NUL byte and a leading byte order mark, and every
// failure is a value whose wording names the member and the expected kind or accepted values, never
// the text that was read.
//
// Writing is compact, with the one escape table: `"` and `\` behind a backslash; 8, 9, 10, 12
// and 13 as \b \t \n \f \r; every other byte below 32 as \u00xx (lower-case hex); everything
// else, non-ASCII included, as its bytes. A record written as text lists its members in
// declaration order; a JSON value lists object members in ascending byte order of their keys.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/json_value.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::records {

// ---------------------------------------------------------------------------------------------
// The strict tree.

struct NodeMember;

struct Node {
    enum class Type : std::uint8_t {
        null,
        boolean,
        negative,     // an integer literal below zero (held in `negative_value`)
        unsigned_,    // an integer literal from zero up (held in `unsigned_value`)
        floating,     // a literal with a fraction or exponent (held in `float_value`)
        big_integer,  // an integer literal beyond 64 bits (`float_value` approximates it)
        string,
        array,
        object,
    };
    Type type = Type::null;
    bool bool_value = false;
    std::int64_t negative_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<Node> items;
    std::vector<NodeMember> members;  // in the order met, repeats kept
};

struct NodeMember {
    std::string key;  // escapes decoded
    Node value;
};

// Parses exactly one JSON value from text. The error never quotes the text.
std::expected<Node, std::string> parse_strict(std::string_view text);

// The tree of a JSON value (object members in the value's key order).
std::expected<Node, std::string> node_from_value(const nlohmann::json& value);

// The JSON value of a tree; a key repeated inside an object keeps its last occurrence.
nlohmann::json node_to_value(const Node& node);

// ---------------------------------------------------------------------------------------------
// Failures. Inside the readers a failure keeps the path of the member apart from the cause so
// nested readers can prefix their own key; the public record functions hand out `describe()`.

struct Failure {
    std::string path;   // e.g. "readers[2].deviceId"; empty at the top
    std::string cause;  // e.g. "missing field `deviceId`"

    std::string describe() const;
};

template <typename T>
using Decoded = std::expected<T, Failure>;

// Prefixes `segment` (a key, or "[i]") to the failure's path.
Failure at(std::string_view segment, Failure inner);
// Prefixes the list position "[index]" to the failure's path.
Failure at_index(std::size_t index, Failure inner);

// ---------------------------------------------------------------------------------------------
// Kind readers. Each reads one node and fails with a cause text and an empty path.

Decoded<Uuid> read_uuid(const Node& node);  // "UUID parsing failed: <reason>"
Decoded<std::string> read_text(const Node& node);
Decoded<std::uint8_t> read_u8(const Node& node);
Decoded<std::uint32_t> read_u32(const Node& node);
Decoded<std::int64_t> read_i64(const Node& node);
Decoded<bool> read_bool(const Node& node);
Decoded<Instant> read_time(const Node& node);
Decoded<nlohmann::json> read_any(const Node& node);

// An enumeration: a string equal to one value's text, or an object with exactly one member whose
// key is one value's text and whose value is null. `texts[i]` is the text of value i.
Decoded<std::size_t> read_enum_index(const Node& node, std::span<const std::string_view> texts);

// A list: every element read by `read`; the first failing element fails the list.
template <typename Read>
auto read_list(const Node& node, Read read)
    -> Decoded<std::vector<typename decltype(read(node))::value_type>> {
    using T = typename decltype(read(node))::value_type;
    if (node.type != Node::Type::array)
        return std::unexpected(Failure{{}, "invalid type: expected an array"});
    std::vector<T> out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto item = read(node.items[i]);
        if (!item)
            return std::unexpected(at_index(i, std::move(item.error())));
        out.push_back(std::move(*item));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Object members by a table of declared keys.

enum class UndeclaredKeys { ignore, refuse };

// Walks an object once: each declared key found at most once (a repeat fails), undeclared keys
// skipped or refused. `skip_key`, when not empty, is passed over (the tag of a tagged choice).
// Reads then take members by their index in `keys`; the first failure is kept and later reads
// do nothing, so a reader is a straight list of reads followed by `finish`.
class Fields {
  public:
    Fields(const Node& node, std::span<const std::string_view> keys, UndeclaredKeys policy,
           std::string_view skip_key = {});

    const Node* member(std::size_t index) const { return slots_[index]; }

    // Absent or null fails.
    template <typename Read>
    auto required(std::size_t index, Read read) -> typename decltype(read(Node{}))::value_type {
        using T = typename decltype(read(Node{}))::value_type;
        if (failure_)
            return T{};
        const Node* n = slots_[index];
        if (n == nullptr) {
            failure_ = Failure{{}, "missing field `" + std::string(keys_[index]) + "`"};
            return T{};
        }
        return take(index, read(*n));
    }

    // Absent or null gives none.
    template <typename Read>
    auto optional(std::size_t index, Read read)
        -> std::optional<typename decltype(read(Node{}))::value_type> {
        const Node* n = slots_[index];
        if (failure_ || n == nullptr || n->type == Node::Type::null)
            return std::nullopt;
        return take(index, read(*n));
    }

    // Absent gives `fallback`; null is read like any other value (and so fails for most kinds).
    template <typename Read, typename T>
    T defaulted(std::size_t index, Read read, T fallback) {
        const Node* n = slots_[index];
        if (failure_ || n == nullptr)
            return fallback;
        return take(index, read(*n));
    }

    bool ok() const { return !failure_.has_value(); }

    template <typename T>
    Decoded<T> finish(T value) {
        if (failure_)
            return std::unexpected(std::move(*failure_));
        return value;
    }

  private:
    template <typename T>
    T take(std::size_t index, Decoded<T> result) {
        if (result)
            return std::move(*result);
        failure_ = at(keys_[index], std::move(result.error()));
        return T{};
    }

    std::span<const std::string_view> keys_;
    std::vector<const Node*> slots_;
    std::optional<Failure> failure_;
};

// ---------------------------------------------------------------------------------------------
// Writing.

// Appends `text` as a JSON string. Text that is not valid UTF-8 never reaches a record (it is
// checked where it enters); should it anyway, each ill-formed sequence is written as U+FFFD so
// the output still reads back.
void append_json_string(std::string& out, std::string_view text);

// Compact text of a JSON value, object members in ascending byte order of their keys. Never
// throws.
std::string write_json_value(const nlohmann::json& value);

// Builds compact JSON text member by member, in the order the caller writes them.
class JsonWriter {
  public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& uuid(const Uuid& id);
    JsonWriter& unsigned_integer(std::uint64_t number);
    JsonWriter& integer(std::int64_t number);
    JsonWriter& boolean(bool flag);
    JsonWriter& null();
    JsonWriter& value(const nlohmann::json& any);
    // Already written JSON text of one value (from another writer).
    JsonWriter& raw(std::string_view json_text);

    template <typename T, typename Write>
    JsonWriter& optional(const std::optional<T>& member, Write write) {
        if (member)
            write(*this, *member);
        else
            null();
        return *this;
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void separate();
    std::string out_;
    bool need_comma_ = false;
};

// ---------------------------------------------------------------------------------------------
// Command arguments taken one by one from the page's argument object. Each failure text is the
// cause the command layer puts after "invalid args `<key>` for command `<name>`: ".

std::expected<Uuid, std::string> read_uuid_value(const nlohmann::json& value);
std::expected<std::string, std::string> read_text_value(const nlohmann::json& value);
std::expected<std::uint8_t, std::string> read_u8_value(const nlohmann::json& value);
std::expected<std::uint32_t, std::string> read_u32_value(const nlohmann::json& value);

}  // namespace bv::records
