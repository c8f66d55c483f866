// The terminal's attendance page reader. Input: a JSON answer page, or a JSON array of records
// that is wrapped in a consistent "OK" page for the fixed search. Properties: the verdict is
// stable; a page that passes yields events inside the window, each id once, each with a
// 57-character reference of the fixed terminal, no more events and skips than records; and
// reading the same page again yields the same events with the same ids.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "readers/terminal_sync.hpp"
#include "records/json_value.hpp"
#include "util/rfc3339.hpp"

namespace {

using namespace bv;
using nlohmann::json;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

constexpr std::int64_t kNow = 1'765'000'000'000;  // 2025-12-06T05:46:40.000Z
constexpr std::string_view kSearch = "6b1f0c2e-4d3a-4e5b-9c8d-7a6b5c4d3e2f";

records::TerminalSetup setup(records::SubjectType subject) {
    records::TerminalSetup s;
    s.device_id = *parse_uuid("3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7c");
    s.branch_id = *parse_uuid("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    s.address = "https://192.168.1.20/";
    s.username = "fuzz-operator";
    s.password = "not-a-real-password";
    s.expected_serial = "ACT100-TEST0001";
    s.subject_type = subject;
    return s;
}

void check_page(const records::TerminalSetup& terminal, const records::TerminalCursor& cursor,
                const json& answer) {
    const auto first = readers::parse_acs_event_page(terminal, cursor, answer, kNow);
    const auto again = readers::parse_acs_event_page(terminal, cursor, answer, kNow);
    check(first.has_value() == again.has_value());
    if (!first) {
        check(first.error() == again.error());
        return;
    }
    check(*first == *again);
    const Instant start = *parse_rfc3339(cursor.start_time);
    const Instant end = *parse_rfc3339(cursor.end_time);
    const std::string prefix = "hik-" + terminal.device_id.to_simple() + "-";
    std::set<Uuid> ids;
    for (const auto& event : first->events) {
        const auto at = parse_rfc3339(event.occurred_at);
        check(at.has_value() && *at >= start && *at <= end);
        check(event.occurred_at.size() == 24 && event.occurred_at.back() == 'Z');
        check(ids.insert(event.event_id).second);
        check(event.member_reference.size() == 57 && event.member_reference.starts_with(prefix));
        check(event.subject_type == terminal.subject_type);
        check(event.action == records::AttendanceAction::check_in ||
              terminal.subject_type == records::SubjectType::staff);
        check(event.method == "face" || event.method == "fingerprint");
        check(event.outcome == "matched");
    }
    const json& list =
        answer["AcsEvent"].contains("InfoList") ? answer["AcsEvent"]["InfoList"] : json::array();
    check(first->events.size() + first->skipped <= list.size());
    check(list.size() <= readers::kAcsEventPageMax);
    if (first->next) {
        check(first->next->search_id == cursor.search_id);
        check(first->next->position > cursor.position);
        check(first->next->start_time == cursor.start_time);
        check(first->next->end_time == cursor.end_time);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    auto value = records::parse_json_value(data);
    if (!value)
        return 0;
    json answer;
    if (value->is_array()) {
        answer = {{"AcsEvent",
                   {{"searchID", std::string(kSearch)},
                    {"responseStatusStrg", "OK"},
                    {"numOfMatches", value->size()},
                    {"totalMatches", value->size()},
                    {"InfoList", *value}}}};
    } else {
        answer = std::move(*value);
    }
    const records::TerminalCursor cursor{*parse_uuid(kSearch), 0, "2025-12-06T00:00:00.000Z",
                                         "2025-12-06T05:00:00.000Z"};
    for (auto subject : {records::SubjectType::member, records::SubjectType::staff})
        check_page(setup(subject), cursor, answer);
    return 0;
}
