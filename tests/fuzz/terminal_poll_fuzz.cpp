// The poll's two judgements of outside text: the window opened from a sync record's history
// texts, and the workspace's attendance-access answer. Input: the `since` text, a line feed, the
// `lastEnd` text, a line feed, then the access answer's bytes. A window that is opened always
// starts no earlier than `since`, ends no later than now, lasts at most twelve hours and passes
// the terminal's own window rules; an accepted access answer always names the terminal exactly.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/terminal_poll_command.hpp"
#include "readers/terminal_sync.hpp"
#include "util/rfc3339.hpp"

namespace {

constexpr std::int64_t kNowMillis = 1'781'262'000'000;  // 2026-06-12T11:00:00Z

std::int64_t millis(bv::Instant at) {
    return at.seconds * 1'000 + at.nanos / 1'000'000;
}

// A member that is missing or not a string reads as empty.
std::string text_member(const nlohmann::json& value, const char* name) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view take_line(std::string_view& rest) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace bv;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    records::TerminalSync sync;
    sync.since = std::string(take_line(rest));
    sync.last_end = std::string(take_line(rest));
    const Instant now{kNowMillis / 1'000, 0};

    const auto cursor = commands::choose_sync_cursor(sync, now);
    if (cursor) {
        const auto start = parse_rfc3339(cursor->start_time);
        const auto end = parse_rfc3339(cursor->end_time);
        const auto since = parse_rfc3339(sync.since);
        if (!start || !end || !since || millis(*start) < millis(*since) ||
            millis(*end) > kNowMillis ||
            end->seconds - start->seconds > commands::kSyncWindowMaxSeconds ||
            cursor->position != 0 || !readers::validate_terminal_cursor(*cursor, kNowMillis))
            __builtin_trap();
    }

    records::TerminalSetup terminal;
    terminal.device_id = *parse_uuid("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
    terminal.branch_id = *parse_uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    const nlohmann::json answer = nlohmann::json::parse(rest, nullptr, false);
    const bool accepted = commands::check_terminal_attendance_access(answer, terminal).has_value();
    if (accepted != commands::check_terminal_attendance_access(answer, terminal).has_value())
        __builtin_trap();
    if (accepted &&
        (!answer.is_object() || text_member(answer, "id") != terminal.device_id.to_string() ||
         text_member(answer, "branchId") != terminal.branch_id.to_string() ||
         text_member(answer, "state") != "paired" || text_member(answer, "mode") == "simulation"))
        __builtin_trap();
    return 0;
}
