// The two roads a text takes into a record: the strict road (the protected records, parsed into
// a tree that keeps repeated keys) and the value road (workspace answers and command arguments,
// parsed into a JSON value first). For the same text both roads give the same verdict and the
// same value: the parsers agree, and every record reader that both roads reach gives the same
// record or fails on both. The one intended difference is a repeated key (the strict road refuses
// a repeated declared key, the value road keeps the last), so records are compared only for texts
// without one. The workspace's answers, which only the value road reads, are read there too.
//
// Input: the JSON text.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "records/record_internals.hpp"
#include "records/records.hpp"

namespace {

using namespace bv::records;
using bv::fuzz::check;

bool has_repeated_key(const Node& node) {
    for (std::size_t i = 0; i < node.members.size(); ++i) {
        for (std::size_t j = i + 1; j < node.members.size(); ++j) {
            if (node.members[i].key == node.members[j].key)
                return true;
        }
        if (has_repeated_key(node.members[i].value))
            return true;
    }
    for (const auto& item : node.items) {
        if (has_repeated_key(item))
            return true;
    }
    return false;
}

template <typename Read>
void same_record(std::string_view text, const nlohmann::json& value, Read read) {
    auto strict = detail::read_from_text(text, read);
    auto loose = detail::read_from_value(value, read);
    check(strict.has_value() == loose.has_value(), "both roads give the same verdict");
    if (strict)
        check(*strict == *loose, "both roads give the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = bv::fuzz::as_text(data, size);
    auto strict = parse_strict(text);
    auto value = parse_json_value(text);
    check(strict.has_value() == value.has_value(), "both parsers give the same verdict");
    if (!strict)
        return 0;
    // JSON has no raw NUL byte anywhere and no byte order mark in front.
    check(text.find('\0') == std::string_view::npos, "a text with a NUL byte is refused");
    check(!text.starts_with("\xEF\xBB\xBF"), "a text after a byte order mark is refused");
    check(node_to_value(*strict) == *value, "both parsers give the same value");

    // The workspace's answers, read only from a value: a receipt read is built back into a value
    // that reads to the same receipt.
    (void)read_session_value(*value);
    if (auto receipt = read_scanner_receipt_value(*value))
        check(read_scanner_receipt_value(scanner_receipt_to_value(*receipt)) == receipt,
              "an upload receipt reads back from its value");
    if (auto receipt = read_archive_receipt_value(*value))
        check(read_archive_receipt_value(archive_receipt_to_value(*receipt)) == receipt,
              "a reconciliation receipt reads back from its value");

    if (has_repeated_key(*strict))
        return 0;

    same_record(text, *value, detail::read_attendance_event);
    same_record(text, *value, detail::read_subject_type);
    same_record(text, *value, detail::read_attendance_action);
    same_record(text, *value, detail::read_receipt_status);
    same_record(text, *value, [](const Node& n) { return detail::read_reader_config(n); });
    same_record(text, *value, [](const Node& n) { return detail::read_secugen_setup(n); });
    same_record(text, *value, [](const Node& n) { return detail::read_terminal_setup(n); });

    // The public readers of each road, where one record has both.
    if (strict->type == Node::Type::object) {
        auto from_text = read_reader_config_text(text);
        auto from_value = read_reader_config_value(*value);
        check(from_text.has_value() == from_value.has_value(),
              "a reader record gives the same verdict on both roads");
        if (from_text)
            check(*from_text == *from_value, "a reader record reads the same on both roads");
    }
    return 0;
}
