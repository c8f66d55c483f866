// Attendance events, queued scans and the workspace's receipts, with their three enumerations.
//
// A queued scan (`Pending`) is stored as JSON text in declaration order; the queue is a JSON
// array of them. The event's JSON value (`attendance_event_to_value`) keeps its keys in
// ascending byte order: its compact text is the canonical event text that is hashed and signed,
// so its bytes must never change. Receipts are read from the workspace's JSON answers.
// Undeclared keys: an event refuses them; a queued scan and both receipts ignore them.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"

namespace bv::records {

enum class SubjectType { member, staff };
enum class AttendanceAction { check_in, check_out };
enum class ReceiptStatus { recorded, denied };

std::string_view to_text(SubjectType value) noexcept;       // "member", "staff"
std::string_view to_text(AttendanceAction value) noexcept;  // "check_in", "check_out"
std::string_view to_text(ReceiptStatus value) noexcept;     // "recorded", "denied"

nlohmann::json subject_type_to_value(SubjectType value);
nlohmann::json attendance_action_to_value(AttendanceAction value);
nlohmann::json receipt_status_to_value(ReceiptStatus value);

// A string naming the value, or an object with exactly one member named after it whose value is
// null. The failure is the unknown-variant (or type) text, naming the accepted values.
std::expected<SubjectType, std::string> read_subject_type_value(const nlohmann::json& value);
std::expected<AttendanceAction, std::string> read_attendance_action_value(
    const nlohmann::json& value);
std::expected<ReceiptStatus, std::string> read_receipt_status_value(const nlohmann::json& value);

struct AttendanceEvent {
    Uuid event_id;
    std::string member_reference;
    SubjectType subject_type = SubjectType::member;
    AttendanceAction action = AttendanceAction::check_in;
    std::string occurred_at;  // RFC 3339 text, kept as given
    std::string method;
    std::string outcome;

    friend bool operator==(const AttendanceEvent&, const AttendanceEvent&) = default;
};

struct Pending {
    Uuid device;
    Uuid branch;
    AttendanceEvent event;

    friend bool operator==(const Pending&, const Pending&) = default;
};

struct ScannerReceipt {
    Uuid event_id;
    ReceiptStatus status = ReceiptStatus::denied;
    std::optional<Uuid> attendance_id;
    std::optional<SubjectType> subject_type;
    std::optional<bool> simulation;
    std::optional<bool> duplicate;
    std::optional<std::string> reason;

    friend bool operator==(const ScannerReceipt&, const ScannerReceipt&) = default;
};

struct ArchiveReceipt {
    bool archived = false;
    Uuid org_id;
    Uuid device_id;
    Uuid branch_id;
    Uuid event_id;
    std::string event_hash;
    std::string archived_at;
    bool replayed = false;

    friend bool operator==(const ArchiveReceipt&, const ArchiveReceipt&) = default;
};

// Text road (the protected pending queue).
std::expected<AttendanceEvent, std::string> read_attendance_event_text(std::string_view text);
std::string write_attendance_event_text(const AttendanceEvent& event);
std::expected<Pending, std::string> read_pending_text(std::string_view text);
std::string write_pending_text(const Pending& pending);
std::expected<std::vector<Pending>, std::string> read_pending_queue_text(std::string_view text);
std::string write_pending_queue_text(std::span<const Pending> queue);

// Value road. The event value's compact text (write_json_value) is the canonical event text.
nlohmann::json attendance_event_to_value(const AttendanceEvent& event);
std::expected<ScannerReceipt, std::string> read_scanner_receipt_value(const nlohmann::json& value);
nlohmann::json scanner_receipt_to_value(const ScannerReceipt& receipt);
std::expected<ArchiveReceipt, std::string> read_archive_receipt_value(const nlohmann::json& value);
nlohmann::json archive_receipt_to_value(const ArchiveReceipt& receipt);

}  // namespace bv::records
