/*
 * Reads the three reader setup records from parsed JSON nodes and writes their members back. Each
 * object reader declares its keys in a table whose indices the Fields calls use, so a key's
 * position and its index must agree. The profile reader calls the detail readers with its tag as
 * skip_key, while the public entry points pass none. Only ReaderConfig also accepts a four-element
 * array.
 */
#include "records/reader_setup.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

// Each key's position here is the index passed to f.required below, so reordering one without the
// other reads members into the wrong fields.
constexpr std::string_view kReaderConfigKeys[] = {"deviceId", "branchId", "unitId", "databaseId"};
constexpr std::string_view kSecugenKeys[] = {"deviceId", "branchId", "deviceIndex",
                                             "expectedSerial"};
constexpr std::string_view kTerminalKeys[] = {"deviceId",       "branchId",   "address",
                                              "username",       "password",   "caCertificatePem",
                                              "expectedSerial", "subjectType"};

// Elements read by their kinds in declaration order.
Decoded<ReaderConfig> read_reader_config_array(const Node& node) {
    // This is only reached for arrays, so the length is the only shape check. A three- or
    // five-element array is refused before any element is read.
    if (node.items.size() != 4) {
        return std::unexpected(
            Failure{{},
                    "invalid length: expected an array of 4 elements (deviceId, branchId, "
                    "unitId, databaseId)"});
    }
    // Elements are read in turn and the first failure returns at once, tagged with its position.
    // For example, a bad unitId yields a failure at "[2]" and databaseId is never examined.
    auto device = read_uuid(node.items[0]);
    if (!device)
        return std::unexpected(at("[0]", std::move(device.error())));
    auto branch = read_uuid(node.items[1]);
    if (!branch)
        return std::unexpected(at("[1]", std::move(branch.error())));
    auto unit = read_u32(node.items[2]);
    if (!unit)
        return std::unexpected(at("[2]", std::move(unit.error())));
    auto database = read_uuid(node.items[3]);
    if (!database)
        return std::unexpected(at("[3]", std::move(database.error())));
    return ReaderConfig{*device, *branch, *unit, *database};
}

// The caller writes the key first; this writes only the value, in whatever form
// JsonWriter::optional gives an empty optional.
void write_optional_text(JsonWriter& w, const std::optional<std::string>& text) {
    w.optional(text, [](JsonWriter& out, const std::string& t) { out.string(t); });
}

}  // namespace

namespace detail {

Decoded<ReaderConfig> read_reader_config(const Node& node, std::string_view skip_key) {
    // Undeclared keys are ignored here, unlike the SecuGen and terminal readers below, which
    // refuse them.
    Fields f(node, kReaderConfigKeys, UndeclaredKeys::ignore, skip_key);
    ReaderConfig c;
    c.device_id = f.required(0, read_uuid);
    c.branch_id = f.required(1, read_uuid);
    c.unit_id = f.required(2, read_u32);
    c.database_id = f.required(3, read_uuid);
    return f.finish(c);
}

Decoded<SecugenSetup> read_secugen_setup(const Node& node, std::string_view skip_key) {
    Fields f(node, kSecugenKeys, UndeclaredKeys::refuse, skip_key);
    SecugenSetup s;
    s.device_id = f.required(0, read_uuid);
    s.branch_id = f.required(1, read_uuid);
    s.device_index = f.required(2, read_u32);
    s.expected_serial = f.optional(3, read_text);
    return f.finish(std::move(s));
}

Decoded<TerminalSetup> read_terminal_setup(const Node& node, std::string_view skip_key) {
    Fields f(node, kTerminalKeys, UndeclaredKeys::refuse, skip_key);
    TerminalSetup t;
    t.device_id = f.required(0, read_uuid);
    t.branch_id = f.required(1, read_uuid);
    t.address = f.required(2, read_text);
    t.username = f.required(3, read_text);
    t.password = f.required(4, read_text);
    t.ca_certificate_pem = f.optional(5, read_text);
    t.expected_serial = f.optional(6, read_text);
    t.subject_type = f.required(7, read_subject_type);
    return f.finish(std::move(t));
}

void write_reader_config_members(JsonWriter& w, const ReaderConfig& c) {
    w.key("deviceId").uuid(c.device_id);
    w.key("branchId").uuid(c.branch_id);
    w.key("unitId").unsigned_integer(c.unit_id);
    w.key("databaseId").uuid(c.database_id);
}

void write_secugen_setup_members(JsonWriter& w, const SecugenSetup& s) {
    w.key("deviceId").uuid(s.device_id);
    w.key("branchId").uuid(s.branch_id);
    w.key("deviceIndex").unsigned_integer(s.device_index);
    // The key is written even when no serial is set, so the member appears in every written
    // SecuGen profile.
    w.key("expectedSerial");
    write_optional_text(w, s.expected_serial);
}

void write_terminal_setup_members(JsonWriter& w, const TerminalSetup& t) {
    w.key("deviceId").uuid(t.device_id);
    w.key("branchId").uuid(t.branch_id);
    w.key("address").string(t.address);
    w.key("username").string(t.username);
    w.key("password").string(t.password);
    w.key("caCertificatePem");
    write_optional_text(w, t.ca_certificate_pem);
    w.key("expectedSerial");
    write_optional_text(w, t.expected_serial);
    // The subject type is written as text via to_text, while reading goes through
    // read_subject_type.
    w.key("subjectType").string(to_text(t.subject_type));
}

}  // namespace detail

std::expected<ReaderConfig, std::string> read_reader_config_value(const nlohmann::json& value) {
    // Only this entry point dispatches on node type, and anything that is not an array goes to the
    // object reader.
    return detail::read_from_value(value, [](const Node& n) {
        if (n.type == Node::Type::array)
            return read_reader_config_array(n);
        return detail::read_reader_config(n);
    });
}

std::expected<ReaderConfig, std::string> read_reader_config_text(std::string_view text) {
    // The lambda supplies the defaulted skip_key, because a function taking two parameters cannot
    // be passed where read is called with one node.
    return detail::read_from_text(text,
                                  [](const Node& n) { return detail::read_reader_config(n); });
}

std::expected<SecugenSetup, std::string> read_secugen_setup_value(const nlohmann::json& value) {
    return detail::read_from_value(value,
                                   [](const Node& n) { return detail::read_secugen_setup(n); });
}

std::expected<TerminalSetup, std::string> read_terminal_setup_value(const nlohmann::json& value) {
    return detail::read_from_value(value,
                                   [](const Node& n) { return detail::read_terminal_setup(n); });
}

}  // namespace bv::records
