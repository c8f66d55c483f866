/*
 * Turns a terminal's access-event search into attendance events, one page at a time. A
 * TerminalCursor carries the search id, the position and the window's start and end texts from
 * page to page. new_terminal_cursor creates one, and validate_terminal_cursor checks it against
 * the clock before a body is built and again before an answer is read. fetch_acs_event_page checks
 * the setup and the terminal's identity, sends the body from acs_event_search_body, and passes the
 * JSON to parse_acs_event_page. That function checks the echoed serial, search id, status and
 * counts, turns face and fingerprint records into events with repeatable ids, and gives a next
 * cursor while the terminal answers "MORE".
 */
#include "readers/terminal_sync.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "records/json_value.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

namespace bv::readers {
namespace {

namespace sentence = sync_sentence;

// The instants an RFC 3339 text can name: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z.
const std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86'400;
// The last second of 9999-12-31; earlier instants need no upper bound check because both limits
// are tested together.
const std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * 86'400 + 86'399;

// Floor division: C++ division truncates, so -1 ms first gives 0 s and -1 ms, and the correction
// makes it -1 s and 999,000,000 ns.
Instant instant_from_millis(std::int64_t unix_millis) {
    std::int64_t seconds = unix_millis / 1000;
    std::int64_t millis = unix_millis % 1000;
    if (millis < 0) {
        --seconds;
        millis += 1000;
    }
    return Instant{seconds, static_cast<std::uint32_t>(millis * 1'000'000)};
}

// Only for instants in the RFC 3339 range, where it cannot overflow.
std::int64_t millis_from_instant(const Instant& at) {
    // {1, 999,999,999} gives 1999; parts below a millisecond are dropped.
    return at.seconds * 1000 + static_cast<std::int64_t>(at.nanos / 1'000'000);
}

bool in_text_range(const Instant& at) {
    return at.seconds >= kFirstSecond && at.seconds <= kLastSecond;
}

Instant plus_seconds(const Instant& at, std::int64_t seconds) {
    return Instant{at.seconds + seconds, at.nanos};
}

// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    // Every lookup on a non-object gives null, so odd JSON reads as a missing member instead of
    // throwing.
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const std::string* text_member(const nlohmann::json& value, const char* key) {
    const nlohmann::json* found = member(value, key);
    // A member of the wrong type is treated the same as a missing one.
    return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A JSON integer of no sign; a fraction, a sign or another type is none.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* key) {
    // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed;
    // -3, 3.5 and "3" all give nullopt.
    const nlohmann::json* found = member(value, key);
    if (found == nullptr)
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

// Minor codes of major 5 that record a recognised face or fingerprint.
constexpr std::uint64_t kAccessMajor = 5;
// A record counts only with major 5 and a minor in one of these lists; any other code is skipped,
// not refused.
constexpr std::array<std::uint64_t, 7> kFaceMinors = {54, 57, 60, 63, 66, 75, 77};
constexpr std::array<std::uint64_t, 6> kFingerprintMinors = {38, 40, 43, 46, 69, 72};

std::optional<std::string_view> method_of(const nlohmann::json& record) {
    const auto major = unsigned_member(record, "major");
    const auto minor = unsigned_member(record, "minor");
    if (!major || !minor || *major != kAccessMajor)
        return std::nullopt;
    if (std::find(kFaceMinors.begin(), kFaceMinors.end(), *minor) != kFaceMinors.end())
        return "face";
    if (std::find(kFingerprintMinors.begin(), kFingerprintMinors.end(), *minor) !=
        kFingerprintMinors.end())
        return "fingerprint";
    return std::nullopt;
}

struct Direction {
    records::AttendanceAction action;
    std::string_view word;
};

// Check-out is a staff action; a member terminal only checks in.
std::optional<Direction> direction_of(const nlohmann::json& record, records::SubjectType subject) {
    // A missing status, an unknown one, or "checkOut" from a member terminal makes the record
    // skipped.
    const std::string* status = text_member(record, "attendanceStatus");
    if (status == nullptr)
        return std::nullopt;
    if (*status == "checkIn")
        return Direction{records::AttendanceAction::check_in, "in"};
    if (*status == "checkOut" && subject == records::SubjectType::staff)
        return Direction{records::AttendanceAction::check_out, "out"};
    return std::nullopt;
}

// Read from responseStatusStrg, which is matched exactly and with case.
enum class SearchStatus { ok, more, no_match };

// Counts and status must agree with the position: a page that does not fit is never half-read.
bool consistent_pagination(SearchStatus status, std::size_t listed, std::uint64_t count,
                           std::uint64_t total, std::uint64_t end) {
    // Example: position 30, count 30, total 100 and MORE give end 60 < 100 and pass, while OK with
    // the same numbers fails because end must equal total. NO MATCH needs end = position <= total
    // = 0, so it is accepted only at position 0.
    if (listed > kAcsEventPageMax || listed != count || total > kTerminalMatchesMax || end > total)
        return false;
    switch (status) {
        case SearchStatus::more:
            return count > 0 && end < total;
        case SearchStatus::ok:
            return end == total;
        case SearchStatus::no_match:
            return count == 0 && total == 0;
    }
    // Reached only for a value outside the enum.
    return false;
}

}  // namespace

std::expected<Instant, std::string> parse_terminal_time(std::string_view text) {
    // The length cap comes before parsing; every parse failure is reported as kTimeZone.
    if (text.size() > kTerminalTimeMax)
        return terminal_failure(sentence::kInvalidTime);
    const auto at = parse_rfc3339(text);
    if (!at)
        return terminal_failure(sentence::kTimeZone);
    return *at;
}

std::expected<TerminalWindow, std::string> validate_terminal_cursor(
    const records::TerminalCursor& cursor, std::int64_t now_unix_millis) {
    auto start = parse_terminal_time(cursor.start_time);
    if (!start)
        return std::unexpected(std::move(start.error()));
    auto end = parse_terminal_time(cursor.end_time);
    if (!end)
        return std::unexpected(std::move(end.error()));
    // Ends may run ahead of this client's clock by at most kTerminalClockAheadSeconds.
    const Instant latest_end =
        plus_seconds(instant_from_millis(now_unix_millis), kTerminalClockAheadSeconds);
    // One sentence covers a nil search id, a position over the limit, an end before the start, a
    // window longer than kTerminalWindowSeconds, and an end past latest_end.
    if (cursor.search_id.is_nil() || cursor.position > kTerminalPositionMax || *end < *start ||
        *end > plus_seconds(*start, kTerminalWindowSeconds) || *end > latest_end) {
        return terminal_failure(sentence::kWindow);
    }
    return TerminalWindow{*start, *end};
}

std::expected<records::TerminalCursor, std::string> new_terminal_cursor(
    Instant start, Instant end, std::int64_t now_unix_millis) {
    // An instant no time text can name is no window at all.
    if (!in_text_range(start) || !in_text_range(end))
        return terminal_failure(sentence::kWindow);
    // A random search id at position 0. The times are written to the millisecond and then checked
    // by the same path a stored cursor takes, so the cursor returned is one that
    // validate_terminal_cursor accepts.
    records::TerminalCursor cursor{uuid_v4(), 0, format_rfc3339_millis(millis_from_instant(start)),
                                   format_rfc3339_millis(millis_from_instant(end))};
    if (auto window = validate_terminal_cursor(cursor, now_unix_millis); !window)
        return std::unexpected(std::move(window.error()));
    return cursor;
}

std::expected<nlohmann::json, std::string> acs_event_search_body(
    const records::TerminalCursor& cursor, std::int64_t now_unix_millis) {
    // Checked again when the body is built, so an expired or altered cursor is never sent.
    if (auto window = validate_terminal_cursor(cursor, now_unix_millis); !window)
        return std::unexpected(std::move(window.error()));
    // The object keeps its keys sorted, so its compact text lists them in byte order.
    nlohmann::json condition = nlohmann::json::object();
    // The same text that parse_acs_event_page expects the terminal to echo.
    condition["searchID"] = cursor.search_id.to_string();
    condition["searchResultPosition"] = cursor.position;
    condition["maxResults"] = kAcsEventPageMax;
    condition["major"] = kAccessMajor;
    condition["minor"] = 0;
    condition["startTime"] = cursor.start_time;
    condition["endTime"] = cursor.end_time;
    condition["picEnable"] = false;
    condition["timeReverseOrder"] = false;
    nlohmann::json body = nlohmann::json::object();
    body["AcsEventCond"] = std::move(condition);
    return body;
}

std::expected<std::string, std::string> terminal_person_reference(const Uuid& device_id,
                                                                  std::string_view person_id) {
    // The reference is "hik-", the device id in simple form, and the first 20 hex digits of the
    // SHA-256 of the person id. The same person on the same device always gives the same
    // reference, and the employee number itself does not appear in it.
    if (device_id.is_nil() || !is_valid_terminal_text(person_id, kTerminalPersonIdMax))
        return terminal_failure(sentence::kPersonId);
    const Sha256 digest = sha256(as_bytes(person_id));
    return "hik-" + device_id.to_simple() + "-" + hex_lower(digest).substr(0, 20);
}

std::expected<AcsEventPage, std::string> parse_acs_event_page(const records::TerminalSetup& setup,
                                                              const records::TerminalCursor& cursor,
                                                              const nlohmann::json& answer,
                                                              std::int64_t now_unix_millis) {
    // The clock is read again here, so a window that was valid when sent can fail by the time the
    // answer is read.
    auto window = validate_terminal_cursor(cursor, now_unix_millis);
    if (!window)
        return std::unexpected(std::move(window.error()));

    const nlohmann::json* search = member(answer, "AcsEvent");
    if (search == nullptr || !search->is_object())
        return terminal_failure(sentence::kInvalidResults);
    // A missing serial is accepted; a present one must equal the expected serial, and it is
    // refused when none is expected.
    if (const std::string* serial = text_member(*search, "deviceSerial");
        serial != nullptr && (!setup.expected_serial || *setup.expected_serial != *serial)) {
        return terminal_failure(sentence::kOtherTerminal);
    }
    // Compared as text: the terminal echoes the id it was sent.
    const std::string* search_id = text_member(*search, "searchID");
    if (search_id == nullptr || *search_id != cursor.search_id.to_string())
        return terminal_failure(sentence::kOtherSearch);

    const std::string* status_text = text_member(*search, "responseStatusStrg");
    if (status_text == nullptr)
        return terminal_failure(sentence::kNoStatus);
    SearchStatus status;
    if (*status_text == "OK")
        status = SearchStatus::ok;
    else if (*status_text == "MORE")
        status = SearchStatus::more;
    else if (*status_text == "NO MATCH")
        status = SearchStatus::no_match;
    else
        return terminal_failure(sentence::kSearchFailed);

    const auto count = unsigned_member(*search, "numOfMatches");
    if (!count)
        return terminal_failure(sentence::kNoCount);
    const auto total = unsigned_member(*search, "totalMatches");
    if (!total)
        return terminal_failure(sentence::kNoTotal);

    static const nlohmann::json kNoRecords = nlohmann::json::array();
    const nlohmann::json* records = member(*search, "InfoList");
    if (records != nullptr && !records->is_array())
        return terminal_failure(sentence::kInvalidRecords);
    if (records == nullptr) {
        if (*count != 0 || *total != 0 || status == SearchStatus::more)
            return terminal_failure(sentence::kIncomplete);
        records = &kNoRecords;
    }

    // Keeps position + count from wrapping before end is computed.
    if (*count > std::numeric_limits<std::uint64_t>::max() - cursor.position)
        return terminal_failure(sentence::kCursorInvalid);
    const std::uint64_t end = cursor.position + *count;
    if (!consistent_pagination(status, records->size(), *count, *total, end))
        return terminal_failure(sentence::kPagination);

    AcsEventPage page;
    // Records of another kind or direction are counted as skipped. A face or fingerprint record
    // that lacks its number, person or time, or falls outside the window, fails the whole page.
    for (const nlohmann::json& record : *records) {
        const auto method = method_of(record);
        if (!method) {
            ++page.skipped;
            continue;
        }
        const auto direction = direction_of(record, setup.subject_type);
        if (!direction) {
            ++page.skipped;
            continue;
        }
        const auto serial_no = unsigned_member(record, "serialNo");
        // A serialNo of 0 is treated as missing.
        if (!serial_no || *serial_no == 0)
            return terminal_failure(sentence::kNoEventNumber);
        const std::string* person = text_member(record, "employeeNoString");
        if (person == nullptr)
            return terminal_failure(sentence::kNoPerson);
        auto reference = terminal_person_reference(setup.device_id, *person);
        if (!reference)
            return std::unexpected(std::move(reference.error()));
        const std::string* time_text = text_member(record, "time");
        if (time_text == nullptr)
            return terminal_failure(sentence::kNoTime);
        auto at = parse_terminal_time(*time_text);
        if (!at)
            return std::unexpected(std::move(at.error()));
        // Both window ends are inclusive.
        if (*at < window->start || *at > window->end)
            return terminal_failure(sentence::kOutsideWindow);
        // Tested only once a record is to be kept, so a page whose records are all skipped is read
        // without an expected serial.
        if (!setup.expected_serial)
            return terminal_failure(sentence::kVerifyBeforeReading);

        records::AttendanceEvent event;
        // Written again in the canonical form, so two spellings of the same instant give the same
        // id.
        event.occurred_at = format_rfc3339_millis(millis_from_instant(*at));
        // Only what names the terminal record goes into the id, so a re-read gives the same one.
        const std::string name = *setup.expected_serial + "|" + std::to_string(*serial_no) + "|" +
                                 event.occurred_at + "|" + std::string(*method) + "|" +
                                 std::string(direction->word) + "|" + *reference;
        // A name-based UUID under the device id built from serial, record number, time, method,
        // direction and person reference, so reading the same record again gives the same
        // event_id.
        event.event_id = uuid_v5(setup.device_id, name);
        // A repeat of an id already on this page is dropped and counted neither as an event nor as
        // skipped.
        const bool repeated =
            std::any_of(page.events.begin(), page.events.end(),
                        [&event](const auto& seen) { return seen.event_id == event.event_id; });
        if (repeated)
            continue;
        event.member_reference = std::move(*reference);
        event.subject_type = setup.subject_type;
        event.action = direction->action;
        event.method = std::string(*method);
        event.outcome = "matched";
        page.events.push_back(std::move(event));
    }
    // A next cursor only on MORE, carrying the same search id and window.
    if (status == SearchStatus::more) {
        records::TerminalCursor next = cursor;
        next.position = static_cast<std::uint32_t>(end);  // end < total <= 100,000
        page.next = std::move(next);
    }
    return page;
}

std::expected<AcsEventPage, std::string> fetch_acs_event_page(const TerminalGuard& guard,
                                                              const records::TerminalSetup& setup,
                                                              const records::TerminalCursor& cursor,
                                                              TerminalClientOptions options) {
    // Refused before any client is built or any request is sent.
    if (!setup.expected_serial)
        return terminal_failure(sentence::kVerifyBeforeSync);
    auto client = build_terminal_client(setup, std::move(options));
    if (!client)
        return std::unexpected(std::move(client.error()));
    // The terminal's identity is checked before every page is searched.
    if (auto identity = fetch_terminal_identity(guard, *client, setup); !identity)
        return std::unexpected(std::move(identity.error()));
    // The clock is read separately for the body and for the parse, and the window must hold at
    // both moments.
    auto body = acs_event_search_body(cursor, guard.clock.unix_millis());
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto bytes = send_terminal_request(guard, *client, setup, "POST", kAcsEventPath, *body);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    auto answer = records::parse_json_value(*bytes);
    // Any text that is not JSON gives kNotJson.
    if (!answer)
        return terminal_failure(sentence::kNotJson);
    return parse_acs_event_page(setup, cursor, *answer, guard.clock.unix_millis());
}

}  // namespace bv::readers
