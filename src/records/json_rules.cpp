/*
 * Implements the strict JSON tree and the reading and writing rules around it. Text passes the
 * byte checks and then a SAX parse into TreeBuilder, which keeps object members in the order met,
 * repeats included. An already parsed nlohmann::json value goes through convert instead. Kind
 * readers and Fields turn nodes into values or into Failures, whose paths grow outward as at()
 * prefixes each enclosing key. Writing goes back through write_value and append_json_string;
 * JsonWriter uses them with a comma flag that resets after each opening bracket and each key.
 */
#include "records/json_rules.hpp"

#include <algorithm>
#include <limits>

#include "util/utf8.hpp"

namespace bv::records {
namespace {

using json = nlohmann::json;

// Builds a Node tree from parser events. Containers on the stack stay where they are while they
// are open: only their parent's vector could move them, and it grows only after they close.
class TreeBuilder {
  public:
    bool null() { return add(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.type = Node::Type::boolean;
        n.bool_value = v;
        return add(std::move(n));
    }
    // Zero and above become unsigned_ whether the parser reports them as signed or unsigned, so a
    // reader sees one kind for each sign.
    bool number_integer(json::number_integer_t v) {
        Node n;
        if (v < 0) {
            n.type = Node::Type::negative;
            n.negative_value = v;
        } else {
            n.type = Node::Type::unsigned_;
            n.unsigned_value = static_cast<std::uint64_t>(v);
        }
        return add(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.type = Node::Type::unsigned_;
        n.unsigned_value = v;
        return add(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t& literal) {
        Node n;
        // An integer literal too large for 64 bits reaches us as a float; keep it apart from a
        // real fraction so the integer readers can say "out of range".
        bool integer_literal = literal.find_first_of(".eE") == std::string::npos;
        // For example 18446744073709551616 has no '.', 'e' or 'E' and becomes big_integer, while
        // 1e2 becomes floating.
        n.type = integer_literal ? Node::Type::big_integer : Node::Type::floating;
        n.float_value = v;
        return add(std::move(n));
    }
    bool string(json::string_t& v) {
        Node n;
        n.type = Node::Type::string;
        n.text = v;
        return add(std::move(n));
    }
    bool binary(json::binary_t&) { return false; }  // never produced by the text parser
    bool start_object(std::size_t) { return open(Node::Type::object); }
    // The key is held until its value's event arrives; place then moves it into the new member.
    bool key(json::string_t& k) {
        pending_key_ = k;
        return true;
    }
    // Popping ends the need for a stable address: the parent's vector may now grow and move this
    // container, since nothing points at it any more.
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Node::Type::array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The library's own message quotes the offending token; only the position goes out.
        error_ = "the text is not valid JSON (at byte " + std::to_string(position) + ")";
        return false;
    }

    Node take_root() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    bool open(Node::Type type) {
        // stack_ holds one pointer per open container, so its size is the current depth; the
        // opening that would put more than kMaxJsonDepth containers on the stack is refused.
        if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
            error_ = "JSON nesting is deeper than 128 levels";
            return false;
        }
        Node n;
        n.type = type;
        // The container is placed in its parent before its pointer is pushed, so the pointer is
        // its final address for as long as it stays open.
        Node* placed = place(std::move(n));
        stack_.push_back(placed);
        return true;
    }

    bool add(Node n) {
        place(std::move(n));
        return true;
    }

    // With nothing open the node becomes the root. Otherwise it goes into the innermost open
    // container: appended to an array, or added to an object under the pending key. Only open
    // keeps the returned pointer.
    Node* place(Node n) {
        if (stack_.empty()) {
            root_ = std::move(n);
            return &root_;
        }
        Node* parent = stack_.back();
        if (parent->type == Node::Type::array) {
            parent->items.push_back(std::move(n));
            return &parent->items.back();
        }
        parent->members.push_back(NodeMember{std::move(pending_key_), std::move(n)});
        // A moved-from string is left in an unspecified state, so it is cleared before the next
        // key is read.
        pending_key_.clear();
        return &parent->members.back().value;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string pending_key_;
    std::string error_;
};

// Builds the same tree from a parsed value, recursing with depth counted in enclosing containers.
// The top call passes 0, so a container with kMaxJsonDepth containers around it fails, as in
// TreeBuilder::open. Floats always become floating here, because the literal text is no longer
// available.
Decoded<Node> convert(const json& value, int depth) {
    Node n;
    switch (value.type()) {
        case json::value_t::null:
            break;
        case json::value_t::boolean:
            n.type = Node::Type::boolean;
            n.bool_value = value.get<bool>();
            break;
        case json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if (v < 0) {
                n.type = Node::Type::negative;
                n.negative_value = v;
            } else {
                n.type = Node::Type::unsigned_;
                n.unsigned_value = static_cast<std::uint64_t>(v);
            }
            break;
        }
        case json::value_t::number_unsigned:
            n.type = Node::Type::unsigned_;
            n.unsigned_value = value.get<std::uint64_t>();
            break;
        case json::value_t::number_float:
            n.type = Node::Type::floating;
            n.float_value = value.get<double>();
            break;
        case json::value_t::string:
            n.type = Node::Type::string;
            n.text = value.get_ref<const std::string&>();
            break;
        case json::value_t::array:
        case json::value_t::object: {
            if (depth >= kMaxJsonDepth)
                return std::unexpected(Failure{{}, "JSON nesting is deeper than 128 levels"});
            if (value.is_array()) {
                n.type = Node::Type::array;
                n.items.reserve(value.size());
                for (const auto& item : value) {
                    auto child = convert(item, depth + 1);
                    if (!child)
                        return child;
                    n.items.push_back(std::move(*child));
                }
            } else {
                n.type = Node::Type::object;
                n.members.reserve(value.size());
                for (const auto& [k, v] : value.items()) {
                    auto child = convert(v, depth + 1);
                    if (!child)
                        return child;
                    n.members.push_back(NodeMember{k, std::move(*child)});
                }
            }
            break;
        }
        // These kinds have no JSON text form, so they are refused instead of being turned into a
        // node.
        case json::value_t::binary:
        case json::value_t::discarded:
            return std::unexpected(Failure{{}, "invalid type: expected a JSON value"});
    }
    return n;
}

Failure type_failure(std::string_view expected) {
    return Failure{{}, "invalid type: expected " + std::string(expected)};
}

// Only an unsigned_ value no larger than T's maximum passes. A larger one falls through to the
// invalid-value cause, so 256 read as a u8 fails as an invalid value, as -1 does, while a float or
// a string is a wrong type.
template <typename T>
Decoded<T> read_unsigned(const Node& node, std::string_view expected) {
    switch (node.type) {
        case Node::Type::unsigned_:
            if (node.unsigned_value <= std::numeric_limits<T>::max())
                return static_cast<T>(node.unsigned_value);
            [[fallthrough]];
        case Node::Type::negative:
        case Node::Type::big_integer:
            return std::unexpected(Failure{{}, "invalid value: expected " + std::string(expected)});
        default:
            return std::unexpected(type_failure(expected));
    }
}

// Two texts give "expected `a` or `b`"; any other count gives "expected one of `a`, `b`, `c`".
std::string enum_expectation(std::span<const std::string_view> texts) {
    std::string out = texts.size() == 2 ? "expected " : "expected one of ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += texts.size() == 2 ? " or " : ", ";
        out += '`';
        out += texts[i];
        out += '`';
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when it is ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    // lo and hi bound only the second byte. They narrow after E0 (no overlong three-byte forms),
    // ED (no surrogates), F0 (no overlong four-byte forms) and F4 (nothing above U+10FFFF). For
    // example E0 80 80 fails because 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80)
        return 1;
    // Lead bytes C0, C1 and F5 and above, and stray continuation bytes 80 to BF, reach the else
    // branch and count as ill-formed.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed rather than read past the end.
    if (i + len > s.size())
        return 0;
    if (b(i + 1) < lo || b(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF)
            return 0;
    }
    return len;
}

// Null, booleans, integers and strings are written here rather than by dump, so strings follow
// append_json_string's escape table; only floats are left to the library.
void write_value(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            // Shortest text that reads back to the same double (non-finite numbers as null).
            out += value.dump();
            break;
        case json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first)
                    out += ',';
                first = false;
                write_value(out, item);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            // The library keeps object members in a std::map<std::string, ...>, whose order is
            // the byte order of the keys.
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                append_json_string(out, k);
                out += ':';
                write_value(out, v);
            }
            out += '}';
            break;
        }
        // Writing these as null keeps write_json_value from ever failing or throwing.
        case json::value_t::binary:
        case json::value_t::discarded:
            out += "null";
            break;
    }
}

// convert never sets a path, so describe gives only the cause text.
std::expected<Node, std::string> node_for_argument(const json& value) {
    auto n = convert(value, 0);
    if (!n)
        return std::unexpected(n.error().describe());
    return std::move(*n);
}

template <typename T>
std::expected<T, std::string> read_argument(const json& value, Decoded<T> (*read)(const Node&)) {
    auto n = node_for_argument(value);
    if (!n)
        return std::unexpected(n.error());
    auto r = read(*n);
    if (!r)
        return std::unexpected(r.error().describe());
    return std::move(*r);
}

}  // namespace

std::expected<Node, std::string> parse_strict(std::string_view text) {
    // The raw bytes are checked before any parsing, and that check's message is passed on
    // unchanged.
    if (auto bytes = check_json_text_bytes(text); !bytes)
        return std::unexpected(std::move(bytes.error()));
    TreeBuilder builder;
    bool ok = false;
    try {
        // strict mode makes the parse fail when anything but whitespace follows the one value.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                             /*strict=*/true);
    } catch (const std::exception&) {
        // An exception thrown while parsing or while building the tree is reported like any other
        // parse failure.
        ok = false;
    }
    if (!ok) {
        // The builder's message (a syntax position or the depth limit) is used when it set one;
        // otherwise the generic wording is used.
        return std::unexpected(builder.error().empty() ? std::string("the text is not valid JSON")
                                                       : builder.error());
    }
    return builder.take_root();
}

std::expected<Node, std::string> node_from_value(const nlohmann::json& value) {
    return node_for_argument(value);
}

// A big_integer comes back as its approximate double, so the exact literal is lost; negative and
// unsigned_ values stay integers.
nlohmann::json node_to_value(const Node& node) {
    switch (node.type) {
        case Node::Type::null:
            return nullptr;
        case Node::Type::boolean:
            return node.bool_value;
        case Node::Type::negative:
            return node.negative_value;
        case Node::Type::unsigned_:
            return node.unsigned_value;
        case Node::Type::floating:
        case Node::Type::big_integer:
            return node.float_value;
        case Node::Type::string:
            return node.text;
        case Node::Type::array: {
            json out = json::array();
            for (const auto& item : node.items)
                out.push_back(node_to_value(item));
            return out;
        }
        case Node::Type::object: {
            json out = json::object();
            for (const auto& m : node.members)
                out[m.key] = node_to_value(m.value);  // a later repeat overwrites
            return out;
        }
    }
    // Reached only for a Type value outside the enumeration.
    return nullptr;
}

// A path is backquoted in front of the cause, e.g. "`readers[2]`: missing field `deviceId`"; an
// empty path leaves the cause alone.
std::string Failure::describe() const {
    if (path.empty())
        return cause;
    return "`" + path + "`: " + cause;
}

// Paths are built from the inside out: at("readers", at_index(2, at("deviceId", f))) gives
// "deviceId", then "[2].deviceId", then "readers[2].deviceId". No dot goes in before an index.
Failure at(std::string_view segment, Failure inner) {
    std::string path(segment);
    if (!inner.path.empty()) {
        if (inner.path.front() != '[')
            path += '.';
        path += inner.path;
    }
    inner.path = std::move(path);
    return inner;
}

Failure at_index(std::size_t index, Failure inner) {
    std::string segment(1, '[');
    segment += std::to_string(index);
    segment += ']';
    return at(segment, std::move(inner));
}

Decoded<Uuid> read_uuid(const Node& node) {
    if (node.type != Node::Type::string)
        return std::unexpected(type_failure("a UUID string"));
    auto id = parse_uuid(node.text);
    if (!id)
        return std::unexpected(Failure{{}, "UUID parsing failed: " + id.error()});
    return *id;
}

Decoded<std::string> read_text(const Node& node) {
    if (node.type != Node::Type::string)
        return std::unexpected(type_failure("a string"));
    return node.text;
}

Decoded<std::uint8_t> read_u8(const Node& node) {
    return read_unsigned<std::uint8_t>(node, "an integer from 0 to 255");
}

Decoded<std::uint32_t> read_u32(const Node& node) {
    return read_unsigned<std::uint32_t>(node, "an integer from 0 to 4294967295");
}

// Negative values pass as they are, and unsigned_ values up to the int64 maximum pass.
// 9223372036854775808 falls through to the invalid-value cause like a big_integer; a float or a
// string is a wrong type.
Decoded<std::int64_t> read_i64(const Node& node) {
    constexpr std::string_view expected = "a signed 64-bit integer";
    switch (node.type) {
        case Node::Type::negative:
            return node.negative_value;
        case Node::Type::unsigned_:
            if (node.unsigned_value <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(node.unsigned_value);
            [[fallthrough]];
        case Node::Type::big_integer:
            return std::unexpected(Failure{{}, "invalid value: expected " + std::string(expected)});
        default:
            return std::unexpected(type_failure(expected));
    }
}

Decoded<bool> read_bool(const Node& node) {
    if (node.type != Node::Type::boolean)
        return std::unexpected(type_failure("a boolean"));
    return node.bool_value;
}

// Both the kind failure and the format failure name only what was expected, never the text that
// was read.
Decoded<Instant> read_time(const Node& node) {
    if (node.type != Node::Type::string)
        return std::unexpected(type_failure("an RFC 3339 date-time string"));
    auto instant = parse_rfc3339(node.text);
    if (!instant)
        return std::unexpected(Failure{{}, "invalid value: expected an RFC 3339 date-time"});
    return *instant;
}

// Never fails; an object with a repeated key keeps that key's last occurrence.
Decoded<nlohmann::json> read_any(const Node& node) {
    return node_to_value(node);
}

// With texts {"a", "b"}, both "b" and {"b": null} give 1. {"b": 0} fails on its value, {"a": null,
// "b": null} fails on its length, and "c" fails as an unknown variant.
Decoded<std::size_t> read_enum_index(const Node& node, std::span<const std::string_view> texts) {
    auto find = [&](const std::string& text) -> Decoded<std::size_t> {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i] == text)
                return i;
        }
        return std::unexpected(Failure{{}, "unknown variant, " + enum_expectation(texts)});
    };
    if (node.type == Node::Type::string)
        return find(node.text);
    if (node.type == Node::Type::object) {
        if (node.members.size() != 1) {
            return std::unexpected(
                Failure{{}, "invalid length: expected an object with exactly one member"});
        }
        auto index = find(node.members.front().key);
        if (!index)
            return index;
        if (node.members.front().value.type != Node::Type::null)
            return std::unexpected(
                Failure{{}, "invalid type: expected null as the variant's value"});
        return index;
    }
    return std::unexpected(type_failure("a string or an object with one member"));
}

// A node that is not an object sets failure_ and leaves every slot null, so every later read
// returns its default and finish reports the type failure.
Fields::Fields(const Node& node, std::span<const std::string_view> keys, UndeclaredKeys policy,
               std::string_view skip_key)
    : keys_(keys), slots_(keys.size(), nullptr) {
    if (node.type != Node::Type::object) {
        failure_ = type_failure("an object");
        return;
    }
    for (const auto& m : node.members) {
        // The tag is passed over before the declared keys are looked up, so it is neither stored
        // nor refused, even when it is not declared.
        if (!skip_key.empty() && m.key == skip_key)
            continue;
        auto it = std::find(keys.begin(), keys.end(), m.key);
        if (it == keys.end()) {
            if (policy == UndeclaredKeys::ignore)
                continue;
            // The refusal lists every declared key, e.g. "unknown field, expected one of
            // `expires`, `value`", but never the key that was met.
            std::string expected;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                expected += i == 0 ? "`" : ", `";
                expected += keys[i];
                expected += '`';
            }
            failure_ = Failure{{}, "unknown field, expected one of " + expected};
            return;
        }
        auto index = static_cast<std::size_t>(it - keys.begin());
        // A second member with a declared key fails even when both values are equal. Repeats of an
        // ignored undeclared key are never seen here, because they are skipped above.
        if (slots_[index] != nullptr) {
            failure_ = Failure{{}, "duplicate field `" + std::string(keys[index]) + "`"};
            return;
        }
        // Slots point into node, so node must outlive this Fields and every read taken from it.
        slots_[index] = &m.value;
    }
}

// Walks the text byte by byte: ASCII goes through the escape switch, and each byte of 0x80 or more
// starts a UTF-8 sequence that is copied whole when it is well formed.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD
                // Only the first byte of a bad sequence is replaced, and the walk resumes right
                // after it, so C3 28 becomes U+FFFD followed by '('.
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 8:
                out += "\\b";
                break;
            case 9:
                out += "\\t";
                break;
            case 10:
                out += "\\n";
                break;
            case 12:
                out += "\\f";
                break;
            case 13:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string write_json_value(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

// need_comma_ records that an item was already written at this level. begin_object, begin_array
// and key clear it, so the first item after '{', '[' or ':' gets no comma. begin_object, key("a"),
// integer(1), key("b") yields {"a":1,"b":.
void JsonWriter::separate() {
    if (need_comma_)
        out_ += ',';
    need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
    separate();
    out_ += '{';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    // No separator goes before a closing bracket; setting the flag afterwards gives a following
    // sibling its comma.
    out_ += '}';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separate();
    out_ += '[';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_ += ']';
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    append_json_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::uuid(const Uuid& id) {
    separate();
    out_ += '"';
    out_ += id.to_string();
    out_ += '"';
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t number) {
    separate();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool flag) {
    separate();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separate();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& any) {
    separate();
    write_value(out_, any);
    return *this;
}

// The text is appended as given, so it must already be one complete JSON value; only the comma
// rule is applied.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
    separate();
    out_ += json_text;
    return *this;
}

// Each argument reader converts the value to a tree and then applies the matching record kind
// reader, returning its described failure.
std::expected<Uuid, std::string> read_uuid_value(const nlohmann::json& value) {
    return read_argument<Uuid>(value, &read_uuid);
}

std::expected<std::string, std::string> read_text_value(const nlohmann::json& value) {
    return read_argument<std::string>(value, &read_text);
}

std::expected<std::uint8_t, std::string> read_u8_value(const nlohmann::json& value) {
    return read_argument<std::uint8_t>(value, &read_u8);
}

std::expected<std::uint32_t, std::string> read_u32_value(const nlohmann::json& value) {
    return read_argument<std::uint32_t>(value, &read_u32);
}

}  // namespace bv::records
