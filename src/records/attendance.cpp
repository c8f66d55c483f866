/*
 * Converts attendance events, queued scans and the two workspace receipts between their structs
 * and JSON along two roads: the text road builds output with `JsonWriter` and reads through
 * `detail::read_from_text`, while the value road builds `nlohmann::json` objects and reads through
 * `detail::read_from_value`. Both roads decode with the same `Fields` readers, whose key tables
 * name each field by its position. The three enumeration tables are shared by reading, which maps
 * text to an index, and by writing, which indexes the table with the enumerator, so each table's
 * order must follow its enum's declaration order.
 */
#include "records/attendance.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

using json = nlohmann::json;

// Reading casts the matched position to the enum, and `to_text` indexes by the enumerator, so the
// order here must match the enum's. For example, "staff" sits at index 1 and becomes
// `SubjectType::staff`.
constexpr std::string_view kSubjectTypes[] = {"member", "staff"};
constexpr std::string_view kActions[] = {"check_in", "check_out"};
constexpr std::string_view kStatuses[] = {"recorded", "denied"};

// Each `Fields` call names its key by position in these tables: `f.required(0, …)` reads
// "eventId". Reordering a table without changing those indices pairs keys with the wrong readers.
constexpr std::string_view kEventKeys[] = {"eventId",    "memberReference", "subjectType", "action",
                                           "occurredAt", "method",          "outcome"};
constexpr std::string_view kPendingKeys[] = {"device", "branch", "event"};
constexpr std::string_view kScannerReceiptKeys[] = {
    "eventId", "status", "attendanceId", "subjectType", "simulation", "duplicate", "reason"};
constexpr std::string_view kArchiveReceiptKeys[] = {
    "archived", "orgId", "deviceId", "branchId", "eventId", "eventHash", "archivedAt", "replayed"};

// `read_enum_index` gives the position of the matching text; a failure is passed on unchanged.
template <typename E>
Decoded<E> read_enum(const Node& node, std::span<const std::string_view> texts) {
    auto index = read_enum_index(node, texts);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return static_cast<E>(*index);
}

// Undeclared keys are ignored at this level only. The nested event goes through
// `detail::read_attendance_event`, which refuses them, so an extra key inside "event" fails the
// whole queued scan.
Decoded<Pending> read_pending(const Node& node) {
    Fields f(node, kPendingKeys, UndeclaredKeys::ignore);
    Pending p;
    p.device = f.required(0, read_uuid);
    p.branch = f.required(1, read_uuid);
    p.event = f.required(2, detail::read_attendance_event);
    return f.finish(std::move(p));
}

// Keys are written in `kEventKeys` order, not sorted, so this text differs from the compact text
// of `attendance_event_to_value`.
void write_event(JsonWriter& w, const AttendanceEvent& e) {
    w.begin_object();
    w.key("eventId").uuid(e.event_id);
    w.key("memberReference").string(e.member_reference);
    w.key("subjectType").string(to_text(e.subject_type));
    w.key("action").string(to_text(e.action));
    w.key("occurredAt").string(e.occurred_at);
    w.key("method").string(e.method);
    w.key("outcome").string(e.outcome);
    w.end_object();
}

void write_pending(JsonWriter& w, const Pending& p) {
    w.begin_object();
    w.key("device").uuid(p.device);
    w.key("branch").uuid(p.branch);
    w.key("event");
    write_event(w, p.event);
    w.end_object();
}

// Only the event id and status are required; the five other fields stay empty when their keys are
// absent.
Decoded<ScannerReceipt> read_scanner_receipt(const Node& node) {
    Fields f(node, kScannerReceiptKeys, UndeclaredKeys::ignore);
    ScannerReceipt r;
    r.event_id = f.required(0, read_uuid);
    r.status = f.required(1, detail::read_receipt_status);
    r.attendance_id = f.optional(2, read_uuid);
    r.subject_type = f.optional(3, detail::read_subject_type);
    r.simulation = f.optional(4, read_bool);
    r.duplicate = f.optional(5, read_bool);
    r.reason = f.optional(6, read_text);
    return f.finish(std::move(r));
}

// Every field of an archive receipt is required, unlike the scanner receipt.
Decoded<ArchiveReceipt> read_archive_receipt(const Node& node) {
    Fields f(node, kArchiveReceiptKeys, UndeclaredKeys::ignore);
    ArchiveReceipt r;
    r.archived = f.required(0, read_bool);
    r.org_id = f.required(1, read_uuid);
    r.device_id = f.required(2, read_uuid);
    r.branch_id = f.required(3, read_uuid);
    r.event_id = f.required(4, read_uuid);
    r.event_hash = f.required(5, read_text);
    r.archived_at = f.required(6, read_text);
    r.replayed = f.required(7, read_bool);
    return f.finish(std::move(r));
}

// An empty optional becomes JSON null, so the key is still written rather than left out.
template <typename T>
json optional_value(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

}  // namespace

namespace detail {

Decoded<SubjectType> read_subject_type(const Node& node) {
    return read_enum<SubjectType>(node, kSubjectTypes);
}

Decoded<AttendanceAction> read_attendance_action(const Node& node) {
    return read_enum<AttendanceAction>(node, kActions);
}

Decoded<ReceiptStatus> read_receipt_status(const Node& node) {
    return read_enum<ReceiptStatus>(node, kStatuses);
}

// This is the one reader here that refuses undeclared keys; the queued scan reaches it through
// `read_pending`.
Decoded<AttendanceEvent> read_attendance_event(const Node& node) {
    Fields f(node, kEventKeys, UndeclaredKeys::refuse);
    AttendanceEvent e;
    e.event_id = f.required(0, read_uuid);
    e.member_reference = f.required(1, read_text);
    e.subject_type = f.required(2, read_subject_type);
    e.action = f.required(3, read_attendance_action);
    e.occurred_at = f.required(4, read_text);
    e.method = f.required(5, read_text);
    e.outcome = f.required(6, read_text);
    return f.finish(std::move(e));
}

}  // namespace detail

// The enumerator's value is the table index; for example, `AttendanceAction::check_out` (1) gives
// "check_out".
std::string_view to_text(SubjectType value) noexcept {
    return kSubjectTypes[static_cast<std::size_t>(value)];
}

std::string_view to_text(AttendanceAction value) noexcept {
    return kActions[static_cast<std::size_t>(value)];
}

std::string_view to_text(ReceiptStatus value) noexcept {
    return kStatuses[static_cast<std::size_t>(value)];
}

// Writing always produces the plain string form, never the one-member object form that reading
// also accepts.
json subject_type_to_value(SubjectType value) {
    return std::string(to_text(value));
}

json attendance_action_to_value(AttendanceAction value) {
    return std::string(to_text(value));
}

json receipt_status_to_value(ReceiptStatus value) {
    return std::string(to_text(value));
}

std::expected<SubjectType, std::string> read_subject_type_value(const json& value) {
    return detail::read_from_value(value, detail::read_subject_type);
}

std::expected<AttendanceAction, std::string> read_attendance_action_value(const json& value) {
    return detail::read_from_value(value, detail::read_attendance_action);
}

std::expected<ReceiptStatus, std::string> read_receipt_status_value(const json& value) {
    return detail::read_from_value(value, detail::read_receipt_status);
}

std::expected<AttendanceEvent, std::string> read_attendance_event_text(std::string_view text) {
    return detail::read_from_text(text, detail::read_attendance_event);
}

std::string write_attendance_event_text(const AttendanceEvent& event) {
    JsonWriter w;
    write_event(w, event);
    return w.take();
}

std::expected<Pending, std::string> read_pending_text(std::string_view text) {
    return detail::read_from_text(text, read_pending);
}

std::string write_pending_text(const Pending& pending) {
    JsonWriter w;
    write_pending(w, pending);
    return w.take();
}

// Each array element is decoded with `read_pending`, so every element is held to the nested
// event's refusal of undeclared keys.
std::expected<std::vector<Pending>, std::string> read_pending_queue_text(std::string_view text) {
    return detail::read_from_text(text, [](const Node& n) { return read_list(n, read_pending); });
}

// Each queued scan is written in span order, with the same shape that `write_pending_text` gives
// it alone.
std::string write_pending_queue_text(std::span<const Pending> queue) {
    JsonWriter w;
    w.begin_array();
    for (const auto& p : queue)
        write_pending(w, p);
    w.end_array();
    return w.take();
}

// A plain `nlohmann::json` object keeps its members sorted, so the compact text comes out as
// action, eventId, memberReference, method, occurredAt, outcome, subjectType, whatever the
// assignment order. Renaming a key or changing a value's form changes the canonical event text.
json attendance_event_to_value(const AttendanceEvent& event) {
    json v = json::object();
    v["eventId"] = event.event_id.to_string();
    v["memberReference"] = event.member_reference;
    v["subjectType"] = subject_type_to_value(event.subject_type);
    v["action"] = attendance_action_to_value(event.action);
    v["occurredAt"] = event.occurred_at;
    v["method"] = event.method;
    v["outcome"] = event.outcome;
    return v;
}

std::expected<ScannerReceipt, std::string> read_scanner_receipt_value(const json& value) {
    return detail::read_from_value(value, read_scanner_receipt);
}

json scanner_receipt_to_value(const ScannerReceipt& receipt) {
    json v = json::object();
    v["eventId"] = receipt.event_id.to_string();
    v["status"] = receipt_status_to_value(receipt.status);
    // The id and the subject type are converted by hand, through `to_string` and the enum's text,
    // before null stands in for an absent value.
    v["attendanceId"] =
        receipt.attendance_id ? json(receipt.attendance_id->to_string()) : json(nullptr);
    v["subjectType"] =
        receipt.subject_type ? subject_type_to_value(*receipt.subject_type) : json(nullptr);
    v["simulation"] = optional_value(receipt.simulation);
    v["duplicate"] = optional_value(receipt.duplicate);
    v["reason"] = optional_value(receipt.reason);
    return v;
}

std::expected<ArchiveReceipt, std::string> read_archive_receipt_value(const json& value) {
    return detail::read_from_value(value, read_archive_receipt);
}

// All eight fields are always written, matching the reader, which requires all eight.
json archive_receipt_to_value(const ArchiveReceipt& receipt) {
    json v = json::object();
    v["archived"] = receipt.archived;
    v["orgId"] = receipt.org_id.to_string();
    v["deviceId"] = receipt.device_id.to_string();
    v["branchId"] = receipt.branch_id.to_string();
    v["eventId"] = receipt.event_id.to_string();
    v["eventHash"] = receipt.event_hash;
    v["archivedAt"] = receipt.archived_at;
    v["replayed"] = receipt.replayed;
    return v;
}

}  // namespace bv::records
