/*
 * Reads and writes the template store as JSON text. `read_template_database_text` parses the text
 * through `read_database`, which reads each record with `read_record` and each template with
 * `read_template_bytes`. `write_template_database_text` writes the same keys with `JsonWriter`.
 * Templates pass through the strict base64 codec, so written text reads back to the same bytes.
 */
#include "records/templates.hpp"

#include <algorithm>

#include "records/record_internals.hpp"
#include "util/base64.hpp"

namespace bv::records {
namespace {

constexpr std::string_view kDatabaseKeys[] = {"version", "device", "records"};
constexpr std::string_view kRecordKeys[] = {"id", "finger", "bytes"};

Decoded<TemplateBytes> read_template_bytes(const Node& node) {
    if (node.type != Node::Type::string)
        return std::unexpected(Failure{{}, "invalid type: expected a string"});
    // Checked before decoding. 400 bytes are 133 groups of three plus one byte, and that last byte
    // becomes two symbols and "==", so 134 × 4 = 536 characters.
    if (node.text.size() != kTemplateTextSize)
        return std::unexpected(Failure{{}, "Invalid protected template length."});
    auto decoded = base64_decode(node.text);
    if (!decoded)
        return std::unexpected(Failure{{}, "Invalid protected template encoding."});
    // Still needed after the length test: 536 characters ending in one "=" decode to 401 bytes,
    // and with no "=" to 402 bytes.
    if (decoded->size() != kTemplateSize)
        return std::unexpected(Failure{{}, "Invalid protected template length."});
    TemplateBytes bytes;
    // The size is already known to equal `kTemplateSize`, so the copy fills `bytes` exactly.
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    return bytes;
}

Decoded<TemplateRecord> read_record(const Node& node) {
    // A record holding any key outside `kRecordKeys` is refused, unlike the session records, which
    // skip such keys.
    Fields f(node, kRecordKeys, UndeclaredKeys::refuse);
    TemplateRecord r;
    r.id = f.required(0, read_uuid);
    r.finger = f.required(1, read_u8);
    r.bytes = f.required(2, read_template_bytes);
    return f.finish(r);
}

Decoded<TemplateDatabase> read_database(const Node& node) {
    Fields f(node, kDatabaseKeys, UndeclaredKeys::refuse);
    TemplateDatabase d;
    d.version = f.required(0, read_u8);
    d.device = f.required(1, read_uuid);
    d.records = f.required(2, [](const Node& n) { return read_list(n, read_record); });
    return f.finish(std::move(d));
}

}  // namespace

std::expected<TemplateDatabase, std::string> read_template_database_text(std::string_view text) {
    return detail::read_from_text(text, read_database);
}

// Writes exactly the keys `read_database` and `read_record` declare, since both readers refuse any
// other key.
std::string write_template_database_text(const TemplateDatabase& database) {
    JsonWriter w;
    w.begin_object();
    w.key("version").unsigned_integer(database.version);
    w.key("device").uuid(database.device);
    w.key("records").begin_array();
    for (const auto& r : database.records) {
        w.begin_object();
        w.key("id").uuid(r.id);
        // Written as a plain unsigned number so that it reads back through `read_u8`.
        w.key("finger").unsigned_integer(r.finger);
        // Base64 text needs no escaping.
        w.key("bytes").string(base64_encode(r.bytes));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace bv::records
