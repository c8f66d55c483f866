// Node-level readers and member writers shared between the record files of this module. Not for
// use outside src/records: other modules read and write records through the record headers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_setup.hpp"

namespace bv::records::detail {

Decoded<SubjectType> read_subject_type(const Node& node);
Decoded<AttendanceAction> read_attendance_action(const Node& node);
Decoded<ReceiptStatus> read_receipt_status(const Node& node);

Decoded<AttendanceEvent> read_attendance_event(const Node& node);

// Setup records from an object; `skip_key` is the profile's tag, passed over.
Decoded<ReaderConfig> read_reader_config(const Node& node, std::string_view skip_key = {});
Decoded<SecugenSetup> read_secugen_setup(const Node& node, std::string_view skip_key = {});
Decoded<TerminalSetup> read_terminal_setup(const Node& node, std::string_view skip_key = {});

// Writes the setup's members (keys and values) into an object the caller has opened.
void write_reader_config_members(JsonWriter& w, const ReaderConfig& config);
void write_secugen_setup_members(JsonWriter& w, const SecugenSetup& setup);
void write_terminal_setup_members(JsonWriter& w, const TerminalSetup& setup);

// Parses text strictly and reads it with `read`, describing any failure.
template <typename Read>
auto read_from_text(std::string_view text, Read read)
    -> std::expected<typename decltype(read(Node{}))::value_type, std::string> {
    auto node = parse_strict(text);
    if (!node)
        return std::unexpected(node.error());
    auto out = read(*node);
    if (!out)
        return std::unexpected(out.error().describe());
    return std::move(*out);
}

// Converts a JSON value and reads it with `read`, describing any failure.
template <typename Read>
auto read_from_value(const nlohmann::json& value, Read read)
    -> std::expected<typename decltype(read(Node{}))::value_type, std::string> {
    auto node = node_from_value(value);
    if (!node)
        return std::unexpected(node.error());
    auto out = read(*node);
    if (!out)
        return std::unexpected(out.error().describe());
    return std::move(*out);
}

}  // namespace bv::records::detail
