// Terminal attendance sync: time texts, windows, the search body, the page checks, the event
// codes and directions, the person reference, the event ids, and one page fetched from the fake
// terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/runtime.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_terminal.hpp"
#include "readers/terminal_sync.hpp"
#include "records/json_value.hpp"

namespace bv::readers {
namespace {

namespace s = sync_sentence;
using nlohmann::json;
using records::AttendanceAction;
using records::SubjectType;
using records::TerminalCursor;

// The literals passed in are well-formed UUIDs, so the parse result is dereferenced without a
// check.
Uuid uuid(std::string_view text) {
    return *parse_uuid(text);
}

// 2025-12-06T05:46:40.000Z, the fake clock's start.
constexpr std::int64_t kNow = 1'765'000'000'000;
// Its hex digits without hyphens form the middle of every person reference, as in the prefix
// "hik-3f1c2a4e…-" below.
constexpr std::string_view kDevice = "3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7c";
// The page's searchID must equal this text exactly: lowercase, with hyphens.
constexpr std::string_view kSearch = "6b1f0c2e-4d3a-4e5b-9c8d-7a6b5c4d3e2f";
// Serves both as the setup's expected serial and as every page's deviceSerial. The two are
// compared case-sensitively.
constexpr std::string_view kSerial = "ACT100-TEST0001";
// A five-hour window. Its end lies 46 min 40 s before kNow, so it is well within the two-minute
// limit past now.
constexpr std::string_view kStart = "2025-12-06T00:00:00.000Z";
constexpr std::string_view kEnd = "2025-12-06T05:00:00.000Z";

// Having expected_serial set is what marks the terminal as verified. Clearing it makes pages
// refuse with kVerifyBeforeReading and fetches refuse with kVerifyBeforeSync.
records::TerminalSetup base_setup() {
    records::TerminalSetup setup;
    setup.device_id = uuid(kDevice);
    setup.branch_id = uuid("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    setup.address = "https://192.168.1.20:8443";
    setup.username = "test-operator";
    setup.password = "not-a-real-password";
    setup.expected_serial = std::string(kSerial);
    return setup;
}

// Pagination results are compared with base_cursor(next): the same search and window, with only
// the position moved.
TerminalCursor base_cursor(std::uint32_t position = 0) {
    return TerminalCursor{uuid(kSearch), position, std::string(kStart), std::string(kEnd)};
}

// A record that counts: a face check-in of person "1007" at 03:10:05.250Z.
json record() {
    // Minor 75 is a face code in the minor table. The +01:00 time is 03:10:05.250Z, inside the
    // window, and serialNo 41 is the event number.
    return json::parse(R"({"major":5,"minor":75,"attendanceStatus":"checkIn","serialNo":41,
        "employeeNoString":"1007","time":"2025-12-06T04:10:05.250+01:00","cardNo":"",
        "name":"Test Person"})");
}

// Copies the standard record and lets the caller alter one part, leaving the others as they are.
json record_with(const std::function<void(json&)>& change) {
    json r = record();
    change(r);
    return r;
}

// An answer page; `list` absent leaves "InfoList" out.
json page(std::string_view status, std::uint64_t count, std::uint64_t total,
          std::optional<json> list) {
    // numOfMatches and totalMatches carry the count and total given, not the size of the list.
    // This lets rows make them disagree on purpose.
    json search = {{"searchID", std::string(kSearch)},
                   {"responseStatusStrg", std::string(status)},
                   {"numOfMatches", count},
                   {"totalMatches", total},
                   {"deviceSerial", std::string(kSerial)}};
    if (list)
        search["InfoList"] = *list;
    return json{{"AcsEvent", search}};
}

// An OK page must have count and total both equal to the list size. "OK, one short of the total"
// shows the refusal when they are not.
json ok_page(const json& list) {
    return page("OK", list.size(), list.size(), list);
}

// Each record gets its own serialNo, starting at 100, so all of them count and none is a repeat.
json records_of(std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i)
        list.push_back(record_with([i](json& r) { r["serialNo"] = 100 + i; }));
    return list;
}

// Every page is read at the fixed now kNow. The defaults are the verified setup and the cursor at
// position 0.
std::expected<AcsEventPage, std::string> read(const json& answer,
                                              const records::TerminalSetup& setup = base_setup(),
                                              const TerminalCursor& cursor = base_cursor()) {
    return parse_acs_event_page(setup, cursor, answer, kNow);
}

// ---------------------------------------------------------------------------------------------

TEST(TerminalTime, Table) {
    // At 40 bytes this is the longest time text accepted. One more fraction digit makes 41 bytes,
    // which is refused as kInvalidTime before the text is read.
    const std::string forty = "2025-12-06T04:10:05.12345678901234+01:00";
    ASSERT_EQ(forty.size(), 40u);
    struct Case {
        std::string text;
        // Length is checked first. Other unreadable texts get kTimeZone, including an impossible
        // date such as February 30 and the empty string.
        std::variant<std::int64_t, std::string_view> expected;  // Unix seconds, or the sentence
    } cases[] = {
        {"2025-12-06T03:10:05.250Z", std::int64_t{1'764'990'605}},
        {"2025-12-06T04:10:05+01:00", std::int64_t{1'764'990'605}},
        {"2025-12-05T22:10:05-05:00", std::int64_t{1'764'990'605}},
        // Summer in the tests' zone, with its summer offset.
        {"2026-07-15T09:30:00-02:30", std::int64_t{1'784'116'800}},
        {forty, std::int64_t{1'764'990'605}},
        {forty.substr(0, 20) + "9" + forty.substr(20), s::kInvalidTime},  // 41 bytes
        {std::string(41, 'x'), s::kInvalidTime},
        {"2025-12-06T03:10:05", s::kTimeZone},
        {"2025-12-06T03:10:05.250", s::kTimeZone},
        {"2025-12-06", s::kTimeZone},
        {"2025-02-30T03:10:05Z", s::kTimeZone},
        {"", s::kTimeZone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto at = parse_terminal_time(c.text);
        // The variant's alternative chooses the branch: int64 means accepted at those Unix
        // seconds, string_view means refused with that sentence.
        if (const auto* seconds = std::get_if<std::int64_t>(&c.expected)) {
            ASSERT_TRUE(at.has_value()) << at.error();
            EXPECT_EQ(at->seconds, *seconds);
        } else {
            ASSERT_FALSE(at.has_value());
            EXPECT_EQ(at.error(), std::get<std::string_view>(c.expected));
        }
    }
}

// Accepted windows span at most twelve hours measured in UTC. The end may equal but not precede
// the start, and may be at most two minutes after now. The search id must be non-nil and the
// position at most 100,000.
TEST(TerminalWindowRules, Table) {
    const std::string now_text = format_rfc3339_millis(kNow);
    struct Case {
        const char* name;
        std::function<void(TerminalCursor&)> change;
        std::string_view expected;  // empty: accepted
    } cases[] = {
        {"five hours", [](auto&) {}, ""},
        {"exactly twelve hours",
         [](auto& c) {
             c.start_time = "2025-12-05T17:00:00.000Z";
             c.end_time = "2025-12-06T05:00:00.000Z";
         },
         ""},
        {"twelve hours and 1 ms",
         [](auto& c) {
             c.start_time = "2025-12-05T17:00:00.000Z";
             c.end_time = "2025-12-06T05:00:00.001Z";
         },
         s::kWindow},
        {"twelve hours across an offset",
         [](auto& c) {
             // 18:00+01:00 is 17:00Z, so this window is exactly twelve hours once both offsets are
             // applied.
             c.start_time = "2025-12-05T18:00:00+01:00";
             c.end_time = "2025-12-06T05:00:00Z";
         },
         ""},
        {"empty window", [](auto& c) { c.start_time = c.end_time; }, ""},
        {"end before start", [](auto& c) { c.start_time = "2025-12-06T05:00:00.001Z"; },
         s::kWindow},
        {"ends 2 minutes after now", [](auto& c) { c.end_time = "2025-12-06T05:48:40.000Z"; }, ""},
        {"ends 2 minutes and 1 ms after now",
         [](auto& c) { c.end_time = "2025-12-06T05:48:40.001Z"; }, s::kWindow},
        {"ends 3 minutes after now", [](auto& c) { c.end_time = "2025-12-06T05:49:40.000Z"; },
         s::kWindow},
        {"nil search id", [](auto& c) { c.search_id = Uuid{}; }, s::kWindow},
        {"position 100,000", [](auto& c) { c.position = 100'000; }, ""},
        {"position 100,001", [](auto& c) { c.position = 100'001; }, s::kWindow},
        {"start without offset", [](auto& c) { c.start_time = "2025-12-06T00:00:00.000"; },
         s::kTimeZone},
        {"end too long", [](auto& c) { c.end_time = "2025-12-06T05:00:00.000000000000000000000Z"; },
         s::kInvalidTime},
        // The start is read first: its sentence wins over the end's.
        {"both bad",
         [](auto& c) {
             // "yesterday" has no zone, so kTimeZone is returned before the 41-byte end would give
             // kInvalidTime.
             c.start_time = "yesterday";
             c.end_time = std::string(41, '9');
         },
         s::kTimeZone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalCursor cursor = base_cursor();
        c.change(cursor);
        // now is given in milliseconds. kNow is 05:46:40.000Z, so the latest accepted end is
        // 05:48:40.000Z.
        auto window = validate_terminal_cursor(cursor, kNow);
        if (c.expected.empty()) {
            ASSERT_TRUE(window.has_value()) << window.error();
            // An accepted window holds the parsed instants of the stored texts, offsets applied.
            EXPECT_EQ(window->start, *parse_rfc3339(cursor.start_time));
            EXPECT_EQ(window->end, *parse_rfc3339(cursor.end_time));
        } else {
            ASSERT_FALSE(window.has_value());
            EXPECT_EQ(window.error(), c.expected);
        }
    }
}

TEST(TerminalWindowRules, NewCursor) {
    // Written to the cursor truncated to milliseconds, as "00:00:00.123Z" below.
    const Instant start{1'764'979'200, 123'456'789};  // 2025-12-06T00:00:00.123456789Z
    const Instant end{1'764'997'200, 0};              // 05:00:00Z
    auto first = new_terminal_cursor(start, end, kNow);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->position, 0u);
    EXPECT_EQ(first->start_time, "2025-12-06T00:00:00.123Z");
    EXPECT_EQ(first->end_time, "2025-12-06T05:00:00.000Z");
    EXPECT_FALSE(first->search_id.is_nil());
    // The high nibble of byte 6 is the UUID version, and 4 marks a random UUID.
    EXPECT_EQ(first->search_id.bytes[6] >> 4, 4);  // a random id
    auto second = new_terminal_cursor(start, end, kNow);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->search_id, first->search_id);

    // kNow in seconds plus 180 s is three minutes after now, one minute past the limit.
    const Instant late{1'765'000'000 + 180, 0};
    EXPECT_EQ(new_terminal_cursor(start, late, kNow).error(), s::kWindow);
    EXPECT_EQ(new_terminal_cursor(end, start, kNow).error(), s::kWindow);
    // A start that far back makes the window far longer than twelve hours, and it is refused with
    // the same sentence.
    EXPECT_EQ(new_terminal_cursor(Instant{-70'000'000'000, 0}, end, kNow).error(), s::kWindow);

    // Summer in the tests' zone: written in UTC all the same, and checked against that "now".
    const std::int64_t summer_now = 1'784'116'800'000;  // 2026-07-15T12:00:00Z
    // A two-hour window ending exactly at summer_now, so it sits right at the "not after now"
    // edge.
    auto summer =
        new_terminal_cursor(Instant{1'784'109'600, 0}, Instant{1'784'116'800, 0}, summer_now);
    ASSERT_TRUE(summer.has_value()) << summer.error();
    EXPECT_EQ(summer->start_time, "2026-07-15T10:00:00.000Z");
    EXPECT_EQ(summer->end_time, "2026-07-15T12:00:00.000Z");
}

// The keys come out sorted by name, as nlohmann::json's default object orders them. The fixed
// fields are major 5, minor 0, maxResults 30 and picEnable false, and only the position comes from
// the cursor.
TEST(TerminalSearchBody, Golden) {
    TerminalCursor cursor = base_cursor(60);
    auto body = acs_event_search_body(cursor, kNow);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(body->dump(),
              R"({"AcsEventCond":{"endTime":"2025-12-06T05:00:00.000Z","major":5,"maxResults":30,)"
              R"("minor":0,"picEnable":false,"searchID":"6b1f0c2e-4d3a-4e5b-9c8d-7a6b5c4d3e2f",)"
              R"("searchResultPosition":60,"startTime":"2025-12-06T00:00:00.000Z",)"
              R"("timeReverseOrder":false}})");

    // The times go out as stored, not re-written.
    cursor.start_time = "2025-12-06T01:00:00+01:00";
    // A stored offset time is sent as written, +01:00 included, not converted to UTC.
    EXPECT_EQ((*acs_event_search_body(cursor, kNow))["AcsEventCond"]["startTime"],
              "2025-12-06T01:00:00+01:00");

    // The body builder validates the cursor itself, so a position over 100,000 yields kWindow
    // rather than a body.
    cursor.position = 100'001;
    EXPECT_EQ(acs_event_search_body(cursor, kNow).error(), s::kWindow);
}

// A reference is "hik-", the device id's 32 hex digits, "-", then 20 hex digits of the person
// digest: 4 + 32 + 1 + 20 = 57 characters.
TEST(TerminalPersonReference, Table) {
    const Uuid device = uuid(kDevice);
    const std::string prefix = "hik-3f1c2a4e8b7d4c6e9a1b2d3e4f5a6b7c-";
    struct Case {
        std::string person;
        std::string expected;  // the digest part, or the sentence
    } cases[] = {
        // Digests computed outside the program (SHA-256 of the bytes, first 20 hex digits).
        {"1007", "2c8b871e52d4e5f5db5f"},
        {" 1007 ", "03f995fd7dea1f869c79"},
        {std::string(32, 'x'), "c62e4615bd39e222572f"},
        {std::string(33, 'x'), std::string(s::kPersonId)},
        {"", std::string(s::kPersonId)},
        {"   ", std::string(s::kPersonId)},
        {"\t", std::string(s::kPersonId)},
        {"10\t07", std::string(s::kPersonId)},
        {"\xe3\x80\x80", std::string(s::kPersonId)},  // U+3000 alone
        {"10\xff", std::string(s::kPersonId)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.person);
        auto reference = terminal_person_reference(device, c.person);
        // A 20-character expectation is read as a digest. Anything else is read as a refusal
        // sentence.
        if (c.expected.size() == 20) {
            ASSERT_TRUE(reference.has_value()) << reference.error();
            EXPECT_EQ(*reference, prefix + c.expected);
            EXPECT_EQ(reference->size(), 57u);
            // Two calls with the same device and person give the same reference.
            EXPECT_EQ(terminal_person_reference(device, c.person), reference);
        } else {
            ASSERT_FALSE(reference.has_value());
            EXPECT_EQ(reference.error(), c.expected);
        }
    }
    // A nil device id is refused with the person sentence even when the person text is valid.
    EXPECT_EQ(terminal_person_reference(Uuid{}, "1007").error(), s::kPersonId);
}

// ---------------------------------------------------------------------------------------------
// Pages.

TEST(TerminalPage, PaginationTable) {
    // Rules read off the rows. MORE must return items and must leave some of the total after
    // position + count. OK must end exactly at the total. NO MATCH needs position, count and total
    // all zero. The list length must equal the count, which is at most 30, and the total is at
    // most 100,000.
    struct Case {
        const char* name;
        std::string_view status;
        std::uint32_t position;
        std::uint64_t count;
        std::uint64_t total;
        std::optional<std::size_t> listed;  // none: no "InfoList"
        // The first alternative is the next position, or none for the last page. The second is the
        // refusal sentence.
        std::variant<std::optional<std::uint32_t>, std::string_view> expected;  // next, or sentence
    } cases[] = {
        {"OK, all three", "OK", 0, 3, 3, 3, std::nullopt},
        {"OK, one short of the total", "OK", 0, 3, 4, 3, s::kPagination},
        {"OK, the last page", "OK", 30, 15, 45, 15, std::nullopt},
        {"MORE", "MORE", 0, 30, 45, 30, std::optional<std::uint32_t>(30)},
        {"MORE, second page", "MORE", 30, 30, 90, 30, std::optional<std::uint32_t>(60)},
        {"MORE with nothing", "MORE", 0, 0, 45, 0, s::kPagination},
        {"MORE reaching the total", "MORE", 15, 30, 45, 30, s::kPagination},
        {"NO MATCH without a list", "NO MATCH", 0, 0, 0, std::nullopt, std::nullopt},
        {"NO MATCH with an empty list", "NO MATCH", 0, 0, 0, 0, std::nullopt},
        {"NO MATCH with a total", "NO MATCH", 0, 0, 3, 0, s::kPagination},
        {"NO MATCH past the start", "NO MATCH", 30, 0, 0, 0, s::kPagination},
        {"OK, nothing, no list", "OK", 0, 0, 0, std::nullopt, std::nullopt},
        {"MORE, nothing, no list", "MORE", 0, 0, 0, std::nullopt, s::kIncomplete},
        {"OK, results but no list", "OK", 0, 3, 3, std::nullopt, s::kIncomplete},
        {"31 records", "OK", 0, 31, 31, 31, s::kPagination},
        {"list shorter than the count", "OK", 0, 3, 3, 2, s::kPagination},
        {"list longer than the count", "OK", 0, 2, 2, 3, s::kPagination},
        {"total above 100,000", "MORE", 0, 30, 100'001, 30, s::kPagination},
        {"total of 100,000", "MORE", 99'940, 30, 100'000, 30, std::optional<std::uint32_t>(99'970)},
        {"past the total", "OK", 60, 3, 45, 3, s::kPagination},
        {"count overflows the position", "OK", 10, UINT64_MAX - 5, 3, 3, s::kCursorInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<json> list;
        // An empty `listed` leaves InfoList out entirely, which differs from an empty list only
        // for MORE or for a nonzero count.
        if (c.listed)
            list = records_of(*c.listed);
        auto result =
            read(page(c.status, c.count, c.total, list), base_setup(), base_cursor(c.position));
        if (const auto* next = std::get_if<std::optional<std::uint32_t>>(&c.expected)) {
            ASSERT_TRUE(result.has_value()) << result.error();
            // All generated records count, so the events match the listed length and nothing is
            // skipped.
            EXPECT_EQ(result->events.size(), c.listed.value_or(0));
            EXPECT_EQ(result->skipped, 0u);
            // Only MORE pages give a next cursor. For example, position 30 plus count 30 gives 60.
            ASSERT_EQ(result->next.has_value(), next->has_value());
            if (*next) {
                TerminalCursor expected = base_cursor(**next);
                EXPECT_EQ(*result->next, expected);
            }
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), std::get<std::string_view>(c.expected));
        }
    }
}

// From minor codes 0 to 120, only the 7 face codes and 6 fingerprint codes count. Every other code
// is skipped.
TEST(TerminalPage, MinorCodeTable) {
    const std::set<int> face = {54, 57, 60, 63, 66, 75, 77};
    const std::set<int> fingerprint = {38, 40, 43, 46, 69, 72};
    for (int minor = 0; minor <= 120; ++minor) {
        SCOPED_TRACE(minor);
        auto result = read(ok_page(json::array({record_with([minor](json& r) {
            r["minor"] = minor;
            // A counted record without serialNo refuses the page, while a skipped one is accepted.
            // Removing the number therefore tells the two cases apart.
            r.erase("serialNo");  // a skipped record needs none
        })})));
        if (face.contains(minor) || fingerprint.contains(minor)) {
            ASSERT_FALSE(result.has_value());  // counted: its missing number refuses the page
            EXPECT_EQ(result.error(), s::kNoEventNumber);
            // With serialNo kept, each counted code yields one event whose method is named by its
            // code group.
            auto accepted =
                read(ok_page(json::array({record_with([minor](json& r) { r["minor"] = minor; })})));
            ASSERT_TRUE(accepted.has_value()) << accepted.error();
            ASSERT_EQ(accepted->events.size(), 1u);
            EXPECT_EQ(accepted->events[0].method, face.contains(minor) ? "face" : "fingerprint");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->events.empty());
            EXPECT_EQ(result->skipped, 1u);
        }
    }
    // Records with major other than 5, non-integer or negative codes, missing codes, or a record
    // that is not an object are each skipped. The valid record after them still yields its event.
    struct Case {
        const char* name;
        std::function<void(json&)> change;
    } skipped[] = {
        {"major 3", [](json& r) { r["major"] = 3; }},
        {"major as text", [](json& r) { r["major"] = "5"; }},
        {"minor as text", [](json& r) { r["minor"] = "75"; }},
        {"minor with a fraction", [](json& r) { r["minor"] = 75.0; }},
        {"negative minor", [](json& r) { r["minor"] = -75; }},
        {"no major", [](json& r) { r.erase("major"); }},
        {"no minor", [](json& r) { r.erase("minor"); }},
        {"not an object",
         [](json& r) {
             r = json::array({5, 75});
         }},
    };
    for (const auto& c : skipped) {
        SCOPED_TRACE(c.name);
        // count and total are both 2 here, so the page passes pagination with one record skipped
        // and one counted.
        auto result = read(ok_page(json::array({record_with(c.change), record()})));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->events.size(), 1u);
        EXPECT_EQ(result->skipped, 1u);
    }
}

// checkIn counts for either subject type, but checkOut counts only on a staff terminal. Matching
// is case-sensitive, and any other text or JSON type is skipped.
TEST(TerminalPage, DirectionTable) {
    struct Case {
        json status;
        SubjectType terminal;
        std::optional<AttendanceAction> expected;  // none: skipped
    } cases[] = {
        {"checkIn", SubjectType::member, AttendanceAction::check_in},
        {"checkIn", SubjectType::staff, AttendanceAction::check_in},
        {"checkOut", SubjectType::staff, AttendanceAction::check_out},
        {"checkOut", SubjectType::member, std::nullopt},
        {"checkin", SubjectType::member, std::nullopt},
        {"breakOut", SubjectType::staff, std::nullopt},
        {"", SubjectType::member, std::nullopt},
        {nullptr, SubjectType::member, std::nullopt},
        {1, SubjectType::member, std::nullopt},
    };
    for (const auto& c : cases) {
        // The status is dumped as JSON so null and the number 1 show up distinctly in the trace.
        SCOPED_TRACE(c.status.dump() + (c.terminal == SubjectType::staff ? " staff" : " member"));
        records::TerminalSetup setup = base_setup();
        setup.subject_type = c.terminal;
        auto result = read(ok_page(json::array({record_with([&c](json& r) {
                               r["attendanceStatus"] = c.status;
                               if (!c.expected)
                                   r.erase("serialNo");  // a skipped record needs none
                           })})),
                           setup);
        ASSERT_TRUE(result.has_value()) << result.error();
        if (c.expected) {
            ASSERT_EQ(result->events.size(), 1u);
            EXPECT_EQ(result->events[0].action, *c.expected);
            EXPECT_EQ(result->events[0].subject_type, c.terminal);
            EXPECT_EQ(result->skipped, 0u);
        } else {
            EXPECT_TRUE(result->events.empty());
            EXPECT_EQ(result->skipped, 1u);
        }
    }
    // A record with no attendanceStatus at all is skipped, not refused.
    auto absent =
        read(ok_page(json::array({record_with([](json& r) { r.erase("attendanceStatus"); })})));
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(absent->skipped, 1u);
}

// The checks in their order; the first failure refuses the whole page.
TEST(TerminalPage, RecordCheckTable) {
    // An empty expected value means one event. "skipped" means no event and one skipped record.
    // Anything else is the refusal sentence.
    struct Case {
        const char* name;
        std::function<void(json& answer, records::TerminalSetup& setup)> change;
        std::string_view expected;  // empty: one event
    } cases[] = {
        {"valid", [](json&, auto&) {}, ""},
        {"no AcsEvent",
         [](json& a, auto&) {
             // Moves the whole search under another key, so the answer has no AcsEvent object.
             a = json{{"Other", a["AcsEvent"]}};
         },
         s::kInvalidResults},
        {"AcsEvent not an object", [](json& a, auto&) { a["AcsEvent"] = json::array(); },
         s::kInvalidResults},
        {"answer not an object", [](json& a, auto&) { a = json::array({a}); }, s::kInvalidResults},
        {"another deviceSerial",
         [](json& a, auto&) { a["AcsEvent"]["deviceSerial"] = "ACT100-TEST0002"; },
         s::kOtherTerminal},
        {"deviceSerial in another letter case",
         [](json& a, auto&) { a["AcsEvent"]["deviceSerial"] = "act100-test0001"; },
         s::kOtherTerminal},
        {"deviceSerial, setup not verified", [](json&, auto& s) { s.expected_serial.reset(); },
         s::kOtherTerminal},
        {"deviceSerial not text", [](json& a, auto&) { a["AcsEvent"]["deviceSerial"] = 7; }, ""},
        {"no deviceSerial", [](json& a, auto&) { a["AcsEvent"].erase("deviceSerial"); }, ""},
        {"searchID in upper case",
         [](json& a, auto&) { a["AcsEvent"]["searchID"] = "6B1F0C2E-4D3A-4E5B-9C8D-7A6B5C4D3E2F"; },
         s::kOtherSearch},
        {"searchID without hyphens",
         [](json& a, auto&) { a["AcsEvent"]["searchID"] = "6b1f0c2e4d3a4e5b9c8d7a6b5c4d3e2f"; },
         s::kOtherSearch},
        {"no searchID", [](json& a, auto&) { a["AcsEvent"].erase("searchID"); }, s::kOtherSearch},
        {"no status", [](json& a, auto&) { a["AcsEvent"].erase("responseStatusStrg"); },
         s::kNoStatus},
        {"status not text", [](json& a, auto&) { a["AcsEvent"]["responseStatusStrg"] = 1; },
         s::kNoStatus},
        {"status FAILED", [](json& a, auto&) { a["AcsEvent"]["responseStatusStrg"] = "FAILED"; },
         s::kSearchFailed},
        {"status ok", [](json& a, auto&) { a["AcsEvent"]["responseStatusStrg"] = "ok"; },
         s::kSearchFailed},
        {"count as text", [](json& a, auto&) { a["AcsEvent"]["numOfMatches"] = "1"; }, s::kNoCount},
        {"count with a fraction", [](json& a, auto&) { a["AcsEvent"]["numOfMatches"] = 1.0; },
         s::kNoCount},
        {"negative count", [](json& a, auto&) { a["AcsEvent"]["numOfMatches"] = -1; }, s::kNoCount},
        {"no total", [](json& a, auto&) { a["AcsEvent"].erase("totalMatches"); }, s::kNoTotal},
        {"InfoList an object", [](json& a, auto&) { a["AcsEvent"]["InfoList"] = json::object(); },
         s::kInvalidRecords},
        {"record without serialNo",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0].erase("serialNo"); }, s::kNoEventNumber},
        {"serialNo 0", [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["serialNo"] = 0; },
         s::kNoEventNumber},
        {"serialNo as text",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["serialNo"] = "41"; },
         s::kNoEventNumber},
        {"no employeeNoString",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0].erase("employeeNoString"); },
         s::kNoPerson},
        {"employeeNoString a number",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["employeeNoString"] = 1007; },
         s::kNoPerson},
        {"person ID of 33 bytes",
         [](json& a, auto&) {
             // One byte over the 32-byte limit on person ids, refused as in the person reference
             // table.
             a["AcsEvent"]["InfoList"][0]["employeeNoString"] = std::string(33, '7');
         },
         s::kPersonId},
        {"no time", [](json& a, auto&) { a["AcsEvent"]["InfoList"][0].erase("time"); }, s::kNoTime},
        {"time without offset",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["time"] = "2025-12-06T04:10:05"; },
         s::kTimeZone},
        {"time of 41 bytes",
         [](json& a, auto&) {
             // 41 bytes, one over the time text limit.
             a["AcsEvent"]["InfoList"][0]["time"] = "2025-12-06T04:10:05.123456789012345+01:00";
         },
         s::kInvalidTime},
        {"time at the window start",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["time"] = std::string(kStart); }, ""},
        {"time 1 ms before the start",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["time"] = "2025-12-05T23:59:59.999Z"; },
         s::kOutsideWindow},
        {"time at the window end",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["time"] = "2025-12-06T06:00:00+01:00"; },
         ""},
        {"time 1 ms after the end",
         [](json& a, auto&) { a["AcsEvent"]["InfoList"][0]["time"] = "2025-12-06T05:00:00.001Z"; },
         s::kOutsideWindow},
        {"not verified, no deviceSerial",
         [](json& a, auto& s) {
             // With no serial verified and none reported, kVerifyBeforeReading is returned. If the
             // page does report a deviceSerial, an unverified setup gets kOtherTerminal.
             a["AcsEvent"].erase("deviceSerial");
             s.expected_serial.reset();
         },
         s::kVerifyBeforeReading},
        // A skipped record is never checked further, wherever it stands.
        {"skipped record before a bad one",
         [](json& a, auto&) {
             // Minor 1 is skipped, so its missing serialNo and time are never looked at and the
             // page is still accepted.
             json& list = a["AcsEvent"]["InfoList"];
             list[0]["minor"] = 1;
             list[0].erase("serialNo");
             list[0].erase("time");
         },
         "skipped"},
        {"bad record after a good one",
         [](json& a, auto&) {
             json& list = a["AcsEvent"]["InfoList"];
             // Count and total are raised to 2 so the page passes pagination. The refusal then
             // comes from the second record, and the good first one does not save the page.
             list.push_back(record_with([](json& r) { r.erase("time"); }));
             a["AcsEvent"]["numOfMatches"] = 2;
             a["AcsEvent"]["totalMatches"] = 2;
         },
         s::kNoTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json answer = ok_page(json::array({record()}));
        records::TerminalSetup setup = base_setup();
        c.change(answer, setup);
        auto result = read(answer, setup);
        if (c.expected.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->events.size(), 1u);
            EXPECT_EQ(result->skipped, 0u);
        } else if (c.expected == "skipped") {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_TRUE(result->events.empty());
            EXPECT_EQ(result->skipped, 1u);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected);
        }
    }

    // The cursor is checked before the answer is looked at.
    TerminalCursor late = base_cursor();
    // Three minutes past now. The answer passed is a JSON array, which would give kInvalidResults
    // if it were read, so kWindow proves the cursor is checked first.
    late.end_time = "2025-12-06T05:49:40.000Z";
    EXPECT_EQ(read(json::array(), base_setup(), late).error(), s::kWindow);
}

// The event id is a name-based UUID over serial, serialNo, UTC time, method, direction and person
// reference. The search and window are not part of the name, so rereading gives the same id.
TEST(TerminalPage, EventPinnedAndStable) {
    auto result = read(ok_page(json::array({record()})));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->events.size(), 1u);
    const records::AttendanceEvent& event = result->events[0];
    // Computed outside the program: UUID v5 under the device id of the name
    // "ACT100-TEST0001|41|2025-12-06T03:10:05.250Z|face|in|"
    // "hik-3f1c2a4e8b7d4c6e9a1b2d3e4f5a6b7c-2c8b871e52d4e5f5db5f".
    EXPECT_EQ(event.event_id.to_string(), "123c6366-92c5-55f3-a0da-f56eb7f9254e");
    // The member reference is the person reference of "1007" on kDevice, the first digest in the
    // person table.
    EXPECT_EQ(event.member_reference, "hik-3f1c2a4e8b7d4c6e9a1b2d3e4f5a6b7c-2c8b871e52d4e5f5db5f");
    // occurred_at is the record's +01:00 time rewritten as UTC with milliseconds.
    EXPECT_EQ(event.occurred_at, "2025-12-06T03:10:05.250Z");
    EXPECT_EQ(event.subject_type, SubjectType::member);
    EXPECT_EQ(event.action, AttendanceAction::check_in);
    EXPECT_EQ(event.method, "face");
    EXPECT_EQ(event.outcome, "matched");

    // Another window and search over the same record: the same event.
    TerminalCursor overlap{uuid("0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a"), 0,
                           "2025-12-06T03:00:00.000Z", "2025-12-06T05:46:40.000Z"};
    // The answer must carry the overlap cursor's searchID, or it would be refused as kOtherSearch.
    json again = ok_page(json::array({record()}));
    again["AcsEvent"]["searchID"] = overlap.search_id.to_string();
    auto reread = read(again, base_setup(), overlap);
    ASSERT_TRUE(reread.has_value()) << reread.error();
    // The whole events compare equal, not only their ids, even though the window and search
    // differ.
    EXPECT_EQ(reread->events, result->events);

    // Each part of the name changes the id.
    struct Change {
        const char* name;
        std::function<void(json&, records::TerminalSetup&)> change;
    } changes[] = {
        {"serial", [](json&, auto& s) { s.expected_serial = "ACT100-TEST0002"; }},
        {"device",
         [](json&, auto& s) { s.device_id = uuid("3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7d"); }},
        {"serialNo", [](json& r, auto&) { r["serialNo"] = 42; }},
        {"time", [](json& r, auto&) { r["time"] = "2025-12-06T03:10:05.251Z"; }},
        {"method", [](json& r, auto&) { r["minor"] = 38; }},
        {"direction",
         [](json& r, auto& s) {
             // checkOut counts only on a staff terminal, so the setup changes too. Otherwise the
             // record would be skipped.
             r["attendanceStatus"] = "checkOut";
             s.subject_type = SubjectType::staff;
         }},
        {"person", [](json& r, auto&) { r["employeeNoString"] = "1008"; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        json changed = record();
        records::TerminalSetup setup = base_setup();
        c.change(changed, setup);
        json answer = ok_page(json::array({changed}));
        // The page's deviceSerial follows the setup's expected serial, so the "serial" change
        // yields another id instead of kOtherTerminal.
        answer["AcsEvent"]["deviceSerial"] = *setup.expected_serial;
        auto other = read(answer, setup);
        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_EQ(other->events.size(), 1u);
        EXPECT_NE(other->events[0].event_id, event.event_id);
    }
}

// The second record differs only in card, name, a sub-millisecond digit (.2504 still gives .250)
// and another face code. It gets the same id and is dropped as a repeat without counting as
// skipped, so three records give two events.
TEST(TerminalPage, RepeatsGiveOneEvent) {
    // Differ only outside the id's parts: another card, name, offset spelling and sub-ms digits.
    json list = json::array({record(), record_with([](json& r) {
                                 r["cardNo"] = "99";
                                 r["name"] = "Other";
                                 r["time"] = "2025-12-06T03:10:05.2504Z";
                                 r["minor"] = 77;  // also a face code
                             }),
                             record_with([](json& r) { r["serialNo"] = 42; })});
    auto result = read(ok_page(list));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->events.size(), 2u);
    EXPECT_EQ(result->skipped, 0u);
    EXPECT_EQ(result->events[0].event_id.to_string(), "123c6366-92c5-55f3-a0da-f56eb7f9254e");
    EXPECT_NE(result->events[1].event_id, result->events[0].event_id);
}

// ---------------------------------------------------------------------------------------------
// One page from the fake terminal.

constexpr std::string_view kDeviceXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo><serialNumber>ACT100-TEST0001</serialNumber><model>AC-T100</model>"
    "</DeviceInfo>\n";

// The fake terminal serves TLS under its own CA, which the setup is given. Its credentials are set
// to the setup's, and the clock starts at kNow so windows are judged against it.
class TerminalSyncFetchTest : public ::testing::Test {
  protected:
    TerminalSyncFetchTest() {
        setup_ = base_setup();
        setup_.ca_certificate_pem = fake_.ca_pem();
        fake_.set_credentials(setup_.username, setup_.password);
    }

    // Requests go to the fake's loopback port. The guard is built from the desktop's current
    // workspace generation and the fake clock.
    std::expected<AcsEventPage, std::string> fetch(const TerminalCursor& cursor) {
        TerminalClientOptions options;
        options.test_loopback_port = fake_.port();
        return fetch_acs_event_page(
            make_terminal_guard(*desktop_, core::capture_workspace_generation(*desktop_), clock_),
            setup_, cursor, options);
    }

    // Device info is queued first and the event page second, both behind a SHA-256 Digest
    // challenge. A fetch reads the serial from device info before it searches.
    void serve(std::string_view device_xml, std::string events) {
        auto info = test::TerminalReply::xml(std::string(device_xml));
        info.digest = test::FakeDigest::sha256;
        fake_.queue(std::string(kDeviceInfoPath), info);
        auto page_reply = test::TerminalReply::json(std::move(events));
        page_reply.digest = test::FakeDigest::sha256;
        fake_.queue("/ISAPI/AccessControl/AcsEvent", page_reply);
    }

    test::FakeTerminal fake_;
    test::FakeClock clock_{kNow};
    std::shared_ptr<core::Desktop> desktop_ = core::make_desktop(core::DesktopParts{});
    records::TerminalSetup setup_;
};

// Three records: a counted face record, a skipped minor 1, and a fingerprint record 1 ms before
// the window end. MORE with 3 of 40 at position 30 gives a next position of 33.
TEST_F(TerminalSyncFetchTest, OnePage) {
    json list = json::array(
        {record(), record_with([](json& r) { r["minor"] = 1; }), record_with([](json& r) {
             r["serialNo"] = 43;
             r["minor"] = 38;
             r["employeeNoString"] = "2001";
             r["time"] = "2025-12-06T04:59:59.999Z";
         })});
    serve(kDeviceXml, page("MORE", 3, 40, list).dump());

    auto result = fetch(base_cursor(30));
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_EQ(result->events.size(), 2u);
    EXPECT_EQ(result->skipped, 1u);
    EXPECT_EQ(result->events[0].event_id.to_string(), "123c6366-92c5-55f3-a0da-f56eb7f9254e");
    EXPECT_EQ(result->events[1].method, "fingerprint");
    EXPECT_EQ(result->events[1].occurred_at, "2025-12-06T04:59:59.999Z");
    ASSERT_TRUE(result->next.has_value());
    EXPECT_EQ(*result->next, base_cursor(33));

    const auto requests = fake_.requests();
    // Each path is first refused with a challenge and then sent again with Digest. Requests 1 and
    // 3 are the authenticated device-info read and the search.
    ASSERT_EQ(requests.size(), 4u);  // each request: a challenge, then the answer
    EXPECT_EQ(requests[1].target, kDeviceInfoPath);
    EXPECT_EQ(requests[1].digest_passed, true);
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].target, kAcsEventPath);
    EXPECT_EQ(requests[3].digest_passed, true);
    EXPECT_EQ(requests[3].header("Content-Type"), "application/json");
    // The body sent is the golden body with position 30 from the cursor.
    EXPECT_EQ(requests[3].body,
              R"({"AcsEventCond":{"endTime":"2025-12-06T05:00:00.000Z","major":5,"maxResults":30,)"
              R"("minor":0,"picEnable":false,"searchID":"6b1f0c2e-4d3a-4e5b-9c8d-7a6b5c4d3e2f",)"
              R"("searchResultPosition":30,"startTime":"2025-12-06T00:00:00.000Z",)"
              R"("timeReverseOrder":false}})");
}

// An unverified setup is refused before any connection, which the empty request list shows.
TEST_F(TerminalSyncFetchTest, RefusedBeforeOrAfterTheSearch) {
    // Not verified: nothing is sent.
    const auto serial = setup_.expected_serial;
    setup_.expected_serial.reset();
    EXPECT_EQ(fetch(base_cursor()).error(), s::kVerifyBeforeSync);
    // The serial is restored so the next part can reach the terminal.
    setup_.expected_serial = serial;
    EXPECT_TRUE(fake_.requests().empty());

    // Another terminal answers: the search is never sent.
    std::string other(kDeviceXml);
    // The reported serial differs in one part, so the fetch stops after device info and only
    // device-info requests appear.
    other.replace(other.find("TEST0001"), 8, "TEST0002");
    serve(other, ok_page(json::array({record()})).dump());
    EXPECT_EQ(fetch(base_cursor()).error(), terminal_sentence::kDifferentTerminal);
    for (const auto& request : fake_.requests())
        EXPECT_EQ(request.target, kDeviceInfoPath);
}

TEST_F(TerminalSyncFetchTest, AnswerThatIsNoJson) {
    // The truncated JSON arrives under a valid Digest exchange, so the refusal comes from reading
    // the page body.
    serve(kDeviceXml, "{\"AcsEvent\":{");
    EXPECT_EQ(fetch(base_cursor()).error(), s::kNotJson);
}

// A nil search id is refused with kWindow. Device info may have been fetched, but the search is
// never sent.
TEST_F(TerminalSyncFetchTest, CursorRefusedBeforeTheSearch) {
    serve(kDeviceXml, ok_page(json::array({record()})).dump());
    TerminalCursor cursor = base_cursor();
    cursor.search_id = Uuid{};
    EXPECT_EQ(fetch(cursor).error(), s::kWindow);
    for (const auto& request : fake_.requests())
        EXPECT_EQ(request.target, kDeviceInfoPath);
}

}  // namespace
}  // namespace bv::readers
