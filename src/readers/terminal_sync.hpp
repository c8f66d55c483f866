// Attendance sync from an access-control terminal: reads the terminal's event log one page at a
// time inside a bounded window and turns the records that show a known person recognised by face
// or fingerprint into attendance events.
//
// Promises:
// - A window is at most 12 hours long, ends at most 2 minutes after now, and holds at most
//   100,000 results; a cursor outside these rules is never sent.
// - An answer page is accepted whole or refused whole: it must belong to the saved terminal and
//   to the cursor's search, its counts and status must agree with the cursor's position, and
//   every record that counts must carry an event number, a person ID and a time inside the
//   window. A refused page leaves the caller's cursor where it was.
// - The same terminal record always yields the same event id (a name-based UUID under the
//   terminal's device id), so re-reading an overlapping window yields the same events.
// - The person ID is used exactly as the terminal gives it; only a short digest of it leaves
//   the program, inside the member reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/terminal.hpp"
#include "records/attendance.hpp"
#include "records/reader_setup.hpp"
#include "records/terminal_sync.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::readers {

inline constexpr std::size_t kTerminalTimeMax = 40;
inline constexpr std::uint32_t kTerminalPositionMax = 100'000;
inline constexpr std::uint64_t kTerminalMatchesMax = 100'000;
inline constexpr std::int64_t kTerminalWindowSeconds = 12 * 60 * 60;
inline constexpr std::int64_t kTerminalClockAheadSeconds = 2 * 60;
inline constexpr std::size_t kAcsEventPageMax = 30;
inline constexpr std::size_t kTerminalPersonIdMax = 32;

namespace sync_sentence {
inline constexpr std::string_view kInvalidTime = "The terminal returned an invalid event time.";
inline constexpr std::string_view kTimeZone =
    "The terminal's event time needs an explicit time zone. Check its time settings.";
inline constexpr std::string_view kWindow = "Choose a terminal sync window of up to twelve hours.";
inline constexpr std::string_view kPersonId =
    "Enter the terminal's person ID, using up to 32 characters.";
inline constexpr std::string_view kVerifyBeforeSync =
    "Ask the owner to verify and save this terminal before syncing attendance.";
inline constexpr std::string_view kNotJson =
    "The terminal response was interrupted or invalid. Its sync position was not advanced.";
inline constexpr std::string_view kInvalidResults =
    "The terminal returned invalid attendance results.";
inline constexpr std::string_view kOtherTerminal =
    "The attendance response belongs to a different terminal. Its sync position was not "
    "advanced.";
inline constexpr std::string_view kOtherSearch =
    "The terminal answered a different attendance search. Retry this sync.";
inline constexpr std::string_view kNoStatus = "The terminal did not confirm its search status.";
inline constexpr std::string_view kSearchFailed =
    "The terminal attendance search failed. Retry this sync.";
inline constexpr std::string_view kNoCount = "The terminal did not confirm its result count.";
inline constexpr std::string_view kNoTotal = "The terminal did not confirm its total count.";
inline constexpr std::string_view kInvalidRecords =
    "The terminal returned invalid attendance records.";
inline constexpr std::string_view kIncomplete =
    "The terminal attendance results were incomplete. Retry this sync.";
inline constexpr std::string_view kCursorInvalid = "The terminal cursor was invalid.";
inline constexpr std::string_view kPagination =
    "The terminal returned inconsistent pagination. Its sync position was not advanced.";
inline constexpr std::string_view kNoEventNumber =
    "A terminal attendance record has no stable event number. Its sync position was not "
    "advanced.";
inline constexpr std::string_view kNoPerson =
    "A terminal attendance record has no person ID. Its sync position was not advanced.";
inline constexpr std::string_view kNoTime = "A terminal attendance record has no original time.";
inline constexpr std::string_view kOutsideWindow =
    "The terminal returned an event outside the requested time window. Its sync position was "
    "not advanced.";
inline constexpr std::string_view kVerifyBeforeReading =
    "Verify this terminal before reading attendance.";
}  // namespace sync_sentence

// The first and last instant of a window, both included.
struct TerminalWindow {
    Instant start;
    Instant end;

    friend bool operator==(const TerminalWindow&, const TerminalWindow&) = default;
};

// One page of a window.
struct AcsEventPage {
    // Accepted events in the terminal's order, each event id once.
    std::vector<records::AttendanceEvent> events;
    // Present only when the terminal has more results for this window.
    std::optional<records::TerminalCursor> next;
    // Records whose codes or status are no attendance (repeats are not counted).
    std::uint32_t skipped = 0;

    friend bool operator==(const AcsEventPage&, const AcsEventPage&) = default;
};

// A time text of the terminal: at most 40 bytes, RFC 3339 with an explicit offset; the UTC
// instant it names.
std::expected<Instant, std::string> parse_terminal_time(std::string_view text);

// The window of a cursor, checked against `now_unix_millis`.
std::expected<TerminalWindow, std::string> validate_terminal_cursor(
    const records::TerminalCursor& cursor, std::int64_t now_unix_millis);

// A new search over [start, end]: a fresh random search id, position 0, both times written to
// the millisecond (sub-millisecond parts are dropped). The result passes
// `validate_terminal_cursor`, or its sentence is returned.
std::expected<records::TerminalCursor, std::string> new_terminal_cursor(
    Instant start, Instant end, std::int64_t now_unix_millis);

// The event-search body for one page of the cursor, once the cursor passes
// `validate_terminal_cursor`. Compact, its keys in byte order.
std::expected<nlohmann::json, std::string> acs_event_search_body(
    const records::TerminalCursor& cursor, std::int64_t now_unix_millis);

// "hik-" + the device id's 32 hex digits + "-" + the first 20 hex digits of the SHA-256 of the
// person ID's bytes, exactly as given (57 characters).
std::expected<std::string, std::string> terminal_person_reference(const Uuid& device_id,
                                                                  std::string_view person_id);

// One decoded answer page for `cursor`, checked against the setup and the window.
std::expected<AcsEventPage, std::string> parse_acs_event_page(const records::TerminalSetup& setup,
                                                              const records::TerminalCursor& cursor,
                                                              const nlohmann::json& answer,
                                                              std::int64_t now_unix_millis);

// One page fetched from the saved terminal inside the guarded wait: the terminal must prove it
// is the saved one before the search is sent. "Now" is the guard's wall clock.
std::expected<AcsEventPage, std::string> fetch_acs_event_page(const TerminalGuard& guard,
                                                              const records::TerminalSetup& setup,
                                                              const records::TerminalCursor& cursor,
                                                              TerminalClientOptions options = {});

}  // namespace bv::readers
