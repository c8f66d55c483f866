// The terminal poll: one page of the selected access-control terminal's event log per call,
// merged into the signed-in account's pending queue, the terminal's sync position moved on, then
// the page's scans uploaded.
//
// Promises:
// - At most one terminal search per call, and only after the session, the selected terminal,
//   its branch and the workspace's attendance access for it were checked.
// - Nothing is written before the search has answered, the session was confirmed unchanged and
//   the generation found unmoved; a page whose merge fails writes nothing at all.
// - The queue is saved before the sync record, so a scan is never skipped: when the sync save
//   fails the next call reads the same records again, finds them queued and uploads them.
// - A queued event id is never replaced: the same id from the same terminal with the same
//   evidence is kept once; anything else under that id ends the call and keeps the original.
// - Consecutive windows overlap by two minutes, so a scan near a window's end is never missed.
// - An upload failure is a normal answer carrying the counts so far; the scans not yet uploaded
//   stay queued for the retry command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/pending_queue.hpp"
#include "records/attendance.hpp"
#include "records/reader_setup.hpp"
#include "records/terminal_sync.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

// A new window starts this long before the previous window's end.
inline constexpr std::int64_t kSyncWindowOverlapSeconds = 2 * 60;
// The longest window.
inline constexpr std::int64_t kSyncWindowMaxSeconds = 12 * 60 * 60;

namespace poll_sentence {
inline constexpr std::string_view kNotTerminal = "Select a network attendance terminal first.";
inline constexpr std::string_view kAccessChanged =
    "The terminal's gym access changed. Ask the owner to check its connection.";
inline constexpr std::string_view kNoSyncRecord =
    "Reconnect this terminal to start an attendance sync window.";
inline constexpr std::string_view kHistoryUnverified =
    "Terminal sync history could not be verified.";
inline constexpr std::string_view kQueueFull =
    "Review pending attendance before syncing more terminal events.";
inline constexpr std::string_view kEvidenceChanged =
    "Terminal evidence changed under the same event identifier. The original scan was retained.";
}  // namespace poll_sentence

// The workspace's attendance-access answer for the terminal: an object whose "id" and "branchId"
// are the terminal's, whose "state" is "paired" and whose "mode" is not "simulation" (a member
// that is missing or not a string equals no text).
std::expected<void, std::string> check_terminal_attendance_access(
    const nlohmann::json& answer, const records::TerminalSetup& terminal);

// The search of this call: the saved cursor exactly as stored, or a new window from the later of
// `since` and `lastEnd` minus the overlap to the earlier of start plus twelve hours and `now`.
std::expected<records::TerminalCursor, std::string> choose_sync_cursor(
    const records::TerminalSync& sync, Instant now);

// The page's events merged into `queue` in page order, tagged with the terminal's device and
// branch. An event id already queued must come from this terminal with the same event hash and
// is then not added again; only new events count toward kPendingQueueMax. On any failure `queue`
// is left as it was.
std::expected<void, std::string> merge_terminal_page(
    std::vector<records::Pending>& queue, const records::TerminalSetup& terminal,
    std::span<const records::AttendanceEvent> page);

// The sync record after a page of `searched`: the page's next cursor, and when there is none the
// window is complete and `lastEnd` becomes the searched window's end. `since` never changes.
records::TerminalSync advance_terminal_sync(records::TerminalSync sync,
                                            const records::TerminalCursor& searched,
                                            const std::optional<records::TerminalCursor>& next);

// "<recorded> attendance records confirmed; <denied> declined. <skipped> non-attendance events
// skipped. <retained> older scans retained for owner review."
std::string terminal_poll_summary(std::int32_t recorded, std::int32_t denied, std::uint32_t skipped,
                                  std::int32_t retained);

std::expected<Runner, std::string> prepare_poll_terminal(const Arguments& args);

}  // namespace bv::commands
