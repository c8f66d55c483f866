// The terminal poll: the window choice, the attendance-access check, the merge of a page into a
// queue, the sync advance and the summary as tables; then whole calls against the fake terminal
// and the fake workspace, with the protected records read back after each.
#include "commands/terminal_poll_command.hpp"

#include "commands/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_terminal.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/terminal_sync.hpp"
#include "records/reader_profiles.hpp"
#include "util/rfc3339.hpp"

namespace bv::records {
// Prints a queue entry in its stored text form when a gtest comparison fails.
void PrintTo(const Pending& pending, std::ostream* out) {
    *out << write_pending_text(pending);
}
// Prints a sync record in its stored text form when a comparison fails.
void PrintTo(const TerminalSync& sync, std::ostream* out) {
    *out << write_terminal_sync_text(sync);
}
}  // namespace bv::records

namespace bv::commands {
namespace {

using nlohmann::json;
using records::AttendanceEvent;
using records::Pending;
using records::TerminalCursor;
using records::TerminalSync;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;
using test::UploadClaims;

// Dereferences the parse result unchecked, so it is for well-formed literals only.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kStaff = id("33333333-3333-4333-8333-333333333333");
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
// The search id of saved cursors; a newly opened window gets a fresh id and never this one.
const Uuid kSearch = id("6b1f0c2e-4d3a-4e5b-9c8d-7a6b5c4d3e2f");
const std::string kSerial = "ACT100-TEST0001";
// The poll's message when an upload fails partway, as in the 503 case.
const std::string kUnavailable = "Reader connections are temporarily unavailable.";

std::string err(std::string_view sentence) {
    return "error:" + std::string(sentence);
}

// The selected terminal. The fixture adds the fake terminal's CA, and the access check and the
// merge compare against its device and branch.
records::TerminalSetup terminal_setup() {
    records::TerminalSetup setup;
    setup.device_id = kDevice;
    setup.branch_id = kBranch;
    setup.address = "https://192.168.1.20:8443";
    setup.username = "test-operator";
    setup.password = "not-a-real-password";
    setup.expected_serial = kSerial;
    return setup;
}

// Dereferences the parse result unchecked, so it is for well-formed times only.
Instant at(std::string_view text) {
    return *parse_rfc3339(text);
}

// =============================================================================================
// Pure helpers.

TEST(TerminalPollSummary, AlwaysTheFourNumbers) {
    // The counts are, in order, confirmed, declined, skipped non-attendance events and retained
    // older scans; each is printed even when it is zero.
    EXPECT_EQ(terminal_poll_summary(3, 1, 0, 2),
              "3 attendance records confirmed; 1 declined. 0 non-attendance events skipped. 2 "
              "older scans retained for owner review.");
    EXPECT_EQ(terminal_poll_summary(0, 0, 0, 0),
              "0 attendance records confirmed; 0 declined. 0 non-attendance events skipped. 0 "
              "older scans retained for owner review.");
    EXPECT_EQ(terminal_poll_summary(12, 0, 30, 0),
              "12 attendance records confirmed; 0 declined. 30 non-attendance events skipped. 0 "
              "older scans retained for owner review.");
}

TEST(TerminalSyncWindow, Table) {
    // A cursor at position 60; the closing check shows it is returned unchanged.
    const TerminalCursor saved{kSearch, 60, "2026-12-12T01:00:00.000Z", "2026-12-12T05:00:00.000Z"};
    struct Case {
        const char* name;
        TerminalSync sync;
        std::string now;
        std::string start;  // empty: refused with `sentence`
        std::string end;
        std::string_view sentence;
    } cases[] = {
        {"after pairing, an hour later",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T08:00:00.000Z", std::nullopt},
         "2026-12-12T09:00:00Z",
         "2026-12-12T08:00:00.000Z",
         "2026-12-12T09:00:00.000Z",
         ""},
        {"a long pause: twelve hours from two minutes before lastEnd",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T09:00:00.000Z", std::nullopt},
         "2026-12-12T23:30:00Z",
         "2026-12-12T08:58:00.000Z",
         "2026-12-12T20:58:00.000Z",
         ""},
        {"since later than lastEnd less the overlap",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T08:01:00.000Z", std::nullopt},
         "2026-12-12T08:30:00Z",
         "2026-12-12T08:00:00.000Z",
         "2026-12-12T08:30:00.000Z",
         ""},
        {"offsets read as instants, written in UTC",
         {"2026-12-12T10:00:00+02:00", "2026-12-12T10:00:00.5+02:00", std::nullopt},
         "2026-12-12T08:10:00.250Z",
         "2026-12-12T08:00:00.000Z",
         "2026-12-12T08:10:00.250Z",
         ""},
        {"summer in the tests' zone: its summer offset read as the instant, written in UTC",
         {"2026-07-15T09:30:00.000-02:30", "2026-07-15T09:30:00.000-02:30", std::nullopt},
         "2026-07-15T13:00:00Z",
         "2026-07-15T12:00:00.000Z",
         "2026-07-15T13:00:00.000Z",
         ""},
        {"clock one minute behind lastEnd",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T09:00:00.000Z", std::nullopt},
         "2026-12-12T08:59:00Z",
         "2026-12-12T08:58:00.000Z",
         "2026-12-12T08:59:00.000Z",
         ""},
        {"clock three minutes behind lastEnd",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T09:00:00.000Z", std::nullopt},
         "2026-12-12T08:57:00Z",
         "",
         "",
         readers::sync_sentence::kWindow},
        {"clock behind since",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T08:00:00.000Z", std::nullopt},
         "2026-12-12T07:00:00Z",
         "",
         "",
         readers::sync_sentence::kWindow},
        {"lastEnd not a time",
         {"2026-12-12T08:00:00.000Z", "yesterday", std::nullopt},
         "2026-12-12T09:00:00Z",
         "",
         "",
         poll_sentence::kHistoryUnverified},
        {"lastEnd without an offset",
         {"2026-12-12T08:00:00.000Z", "2026-12-12T08:00:00", std::nullopt},
         "2026-12-12T09:00:00Z",
         "",
         "",
         poll_sentence::kHistoryUnverified},
        {"since not a time",
         {"", "2026-12-12T08:00:00.000Z", std::nullopt},
         "2026-12-12T09:00:00Z",
         "",
         "",
         poll_sentence::kHistoryUnverified},
    };
    // Each case has no saved cursor, so the function opens a window.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start is the later of since and lastEnd less two minutes; end is the earlier of now and
        // start plus twelve hours. For example, with lastEnd 09:00 and now 23:30, start is 08:58
        // and end is 20:58. With now 08:57, start 08:58 lies past now and is refused.
        auto cursor = choose_sync_cursor(c.sync, at(c.now));
        if (c.start.empty()) {
            ASSERT_FALSE(cursor);
            EXPECT_EQ(cursor.error(), c.sentence);
            continue;
        }
        ASSERT_TRUE(cursor) << cursor.error();
        EXPECT_EQ(cursor->start_time, c.start);
        EXPECT_EQ(cursor->end_time, c.end);
        // A new window starts at position 0 with a non-zero search id.
        EXPECT_EQ(cursor->position, 0u);
        EXPECT_NE(cursor->search_id, Uuid{});
    }

    // A saved cursor is continued exactly as stored, whatever the history texts say.
    const TerminalSync open{"not a time", "not a time either", saved};
    EXPECT_EQ(choose_sync_cursor(open, at("2026-12-12T09:00:00Z")), saved);
    // Every new window is a new search.
    const TerminalSync idle{"2026-12-12T08:00:00.000Z", "2026-12-12T08:00:00.000Z", std::nullopt};
    // Two calls on the same sync give different search ids, so a retried window never reuses a
    // search.
    EXPECT_NE(choose_sync_cursor(idle, at("2026-12-12T09:00:00Z"))->search_id,
              choose_sync_cursor(idle, at("2026-12-12T09:00:00Z"))->search_id);
}

TEST(TerminalSyncAdvance, NextCursorOrCompletedWindow) {
    const TerminalSync before{"2026-12-12T08:00:00.000Z", "2026-12-12T08:30:00.000Z", std::nullopt};
    const TerminalCursor searched{kSearch, 30, "2026-12-12T08:28:00.000Z",
                                  "2026-12-12T09:00:00.000Z"};
    TerminalCursor next = searched;
    next.position = 60;
    // With a next cursor, since and lastEnd stay as they were and the cursor is stored.
    EXPECT_EQ(advance_terminal_sync(before, searched, next),
              (TerminalSync{before.since, before.last_end, next}));
    TerminalSync open = before;
    open.cursor = searched;
    // With no next cursor the window is closed: lastEnd becomes the searched end and the cursor is
    // dropped.
    EXPECT_EQ(advance_terminal_sync(open, searched, std::nullopt),
              (TerminalSync{before.since, "2026-12-12T09:00:00.000Z", std::nullopt}));
}

TEST(TerminalAttendanceAccess, Table) {
    const json good = {{"id", kDevice.to_string()},
                       {"branchId", kBranch.to_string()},
                       {"state", "paired"},
                       {"mode", "hardware"}};
    // Builds one altered copy of the good answer per case.
    const auto with = [&](const std::function<void(json&)>& change) {
        json answer = good;
        change(answer);
        return answer;
    };
    // An upper-case copy of the id; the table shows that the id must match in its lower-case form.
    std::string upper = kDevice.to_string();
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        json answer;
        bool passes;
    } cases[] = {
        {"hardware", good, true},
        {"no mode", with([](json& a) { a.erase("mode"); }), true},
        {"mode not a string", with([](json& a) { a["mode"] = nullptr; }), true},
        {"mode anything else", with([](json& a) { a["mode"] = "lab"; }), true},
        {"extra members", with([](json& a) { a["label"] = "Front desk"; }), true},
        {"simulation", with([](json& a) { a["mode"] = "simulation"; }), false},
        {"pairing", with([](json& a) { a["state"] = "pairing"; }), false},
        {"no state", with([](json& a) { a.erase("state"); }), false},
        {"upper-case id", with([&](json& a) { a["id"] = upper; }), false},
        {"no id", with([](json& a) { a.erase("id"); }), false},
        {"other branch", with([](json& a) { a["branchId"] = uuid_v4().to_string(); }), false},
        {"array", json::array({good}), false},
        {"string", json("paired"), false},
        {"null", json(nullptr), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every refusal gives the same sentence, whichever member failed.
        auto checked = check_terminal_attendance_access(c.answer, terminal_setup());
        EXPECT_EQ(checked.has_value(), c.passes);
        if (!checked) {
            EXPECT_EQ(checked.error(), poll_sentence::kAccessChanged);
        }
    }
}

// Each call gets a fresh event id. The reference and the minute come from n, so n and n+10 share a
// time but not an id.
AttendanceEvent event(int n) {
    AttendanceEvent e;
    e.event_id = uuid_v4();
    e.member_reference = "hik-ref-" + std::to_string(n);
    e.subject_type = records::SubjectType::member;
    e.action = records::AttendanceAction::check_in;
    e.occurred_at = "2026-12-12T08:1" + std::to_string(n % 10) + ":00.000Z";
    e.method = "face";
    e.outcome = "matched";
    return e;
}

Pending queued(const AttendanceEvent& e, const Uuid& device = kDevice) {
    return Pending{device, kBranch, e};
}

TEST(MergeTerminalPage, Table) {
    const AttendanceEvent a = event(1);
    const AttendanceEvent b = event(2);
    const AttendanceEvent c = event(3);
    // Copies of `a` with the same event id but another subject type or time; against a queued `a`,
    // either one is changed evidence.
    AttendanceEvent a_as_staff = a;
    a_as_staff.subject_type = records::SubjectType::staff;
    AttendanceEvent a_later = a;
    a_later.occurred_at = "2026-12-12T08:11:00.001Z";
    // 498 entries from other devices. With `a` and `b` appended the queue holds 500, and the cases
    // show that one more new scan is refused.
    std::vector<Pending> full;
    for (int i = 0; i < 498; ++i)
        full.push_back(queued(event(i), uuid_v4()));
    const std::vector<Pending> other_reader = {queued(event(9), uuid_v4())};

    struct Case {
        const char* name;
        std::vector<Pending> queue;
        std::vector<AttendanceEvent> page;
        std::vector<Pending> expected;  // the queue afterwards
        std::string_view sentence;      // empty: merged
    };
    // Copies the queue and appends entries, to build the expected queues.
    auto with = [](std::vector<Pending> q, std::initializer_list<Pending> more) {
        q.insert(q.end(), more);
        return q;
    };
    const Case cases[] = {
        {"appended in page order after other readers' scans",
         other_reader,
         {a, b},
         with(other_reader, {queued(a), queued(b)}),
         ""},
        {"empty page", other_reader, {}, other_reader, ""},
        {"identical scan queued once", {queued(a)}, {a, b, a}, {queued(a), queued(b)}, ""},
        {"same id from another reader",
         {queued(a, uuid_v4())},
         {b, a},
         {},
         poll_sentence::kEvidenceChanged},
        {"same id, another subject type",
         {queued(a)},
         {a_as_staff},
         {},
         poll_sentence::kEvidenceChanged},
        {"same id, another time", {queued(a)}, {b, a_later}, {}, poll_sentence::kEvidenceChanged},
        // The first entry under an id is the one compared.
        {"same id queued twice, first from another reader",
         {queued(a, uuid_v4()), queued(a)},
         {a},
         {},
         poll_sentence::kEvidenceChanged},
        {"499 queued, two new: the second refused",
         with(full, {queued(a)}),
         {b, c},
         {},
         poll_sentence::kQueueFull},
        {"499 queued, one new",
         with(full, {queued(a)}),
         {b},
         with(full, {queued(a), queued(b)}),
         ""},
        {"500 queued, all already queued",
         with(full, {queued(a), queued(b)}),
         {b, a},
         with(full, {queued(a), queued(b)}),
         ""},
        {"500 queued, one new",
         with(full, {queued(a), queued(b)}),
         {a, c},
         {},
         poll_sentence::kQueueFull},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<Pending> queue = t.queue;
        // A refused merge leaves the queue exactly as it was, including any scans of the page that
        // were checked before the refusal.
        auto merged = merge_terminal_page(queue, terminal_setup(), t.page);
        if (t.sentence.empty()) {
            ASSERT_TRUE(merged) << merged.error();
            EXPECT_EQ(queue, t.expected);
        } else {
            ASSERT_FALSE(merged);
            EXPECT_EQ(merged.error(), t.sentence);
            EXPECT_EQ(queue, t.queue);  // nothing of the page is kept
        }
    }
}

// =============================================================================================
// Whole calls.

constexpr std::string_view kDeviceXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo><serialNumber>ACT100-TEST0001</serialNumber><model>AC-T100</model>"
    "</DeviceInfo>\n";

// Permissions and branch are the only grants the session gives.
json session_json() {
    // A staff account: polling needs no owner.
    return test::session_json({.actor = kStaff.to_string(),
                               .role = "staff",
                               .permissions = {"attendance:write"},
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// The protected-folder rename of one record's file fails while `blocked_file` names it.
std::string blocked_file;  // NOLINT: a plain function pointer cannot capture
// Installed as storage's renameat hook; it fails with EIO only when the target name equals
// blocked_file and lets every other rename through.
int rename_unless_blocked(int from_dir, const char* from, int to_dir, const char* to) {
    if (!blocked_file.empty() && blocked_file == to) {
        errno = EIO;
        return -1;
    }
    return ::renameat(from_dir, from, to_dir, to);
}

// Answers uploads in arrival order: numbers in `deny` are denied, `fail_at` gets 503.
struct UploadScript {
    // Arrival numbers start at 1.
    std::set<int> deny;
    // The default 0 never matches an arrival number, so no upload fails.
    int fail_at = 0;
    // Guards event_ids, which the upload handler appends to.
    std::mutex mutex;
    std::vector<std::string> event_ids;
};

// A signed-in staff account in the workspace window, the terminal selected and its reader key
// registered, the fake terminal reachable through the loopback rewrite.
struct PollFixture : test::SignedInDesktop {
    PollFixture()
        : SignedInDesktop({.session = session_json(), .io = {.renameat = &rename_unless_blocked}}) {
        // Clears a name that an earlier test may have left, before this fixture's storage is used.
        blocked_file.clear();
        f.use(*this);
        f.services.terminal_options.test_loopback_port = terminal.port();
        // Registers the device's reader key, as a pairing would.
        register_reader_key(kOrg, kDevice);

        setup = terminal_setup();
        setup.ca_certificate_pem = terminal.ca_pem();
        // The fake terminal demands these credentials, and searches() counts only requests that
        // passed its digest check.
        terminal.set_credentials(setup.username, setup.password);
        select(setup);
        // The default access answer has no mode member, which the access table shows still passes.
        serve_access(
            {{"id", kDevice.to_string()}, {"branchId", kBranch.to_string()}, {"state", "paired"}});
        // Uploads answer 500 by default, until a test installs a script.
        workspace.serve_uploads(kOrg, kDevice, [](const RecordedRequest&, const UploadClaims&) {
            return FakeReply::json(500, {});
        });
    }
    ~PollFixture() { blocked_file.clear(); }

    records::Session storage_session() const {
        records::Session s;
        s.organization.id = kOrg;
        s.actor.id = kStaff;
        return s;
    }
    // Saves a profiles record that holds just this profile, selected.
    void select(const records::ReaderProfile& profile) {
        records::ReaderProfiles profiles;
        profiles.readers = {profile};
        profiles.selected = records::profile_device_id(profile);
        ASSERT_TRUE(readers::save_reader_profiles(*f.desktop, storage_session(), profiles));
    }
    void serve_access(const json& answer) {
        workspace.protected_route(
            "GET", core::scanner_attendance_access_path(kDevice),
            [answer](const RecordedRequest&) { return FakeReply::json(200, answer); });
    }
    // The script is captured by reference, so it must outlive the poll.
    void serve_uploads(UploadScript& script) {
        workspace.serve_uploads(kOrg, kDevice,
                                [&script](const RecordedRequest& r, const UploadClaims&) {
                                    const json event = json::parse(r.body);
                                    int number = 0;
                                    {
                                        std::lock_guard lock(script.mutex);
                                        script.event_ids.push_back(event["eventId"]);
                                        // The number is taken under the lock, so concurrent
                                        // uploads each get a distinct arrival number.
                                        number = static_cast<int>(script.event_ids.size());
                                    }
                                    if (number == script.fail_at)
                                        return FakeReply::json(503, {{"error", "unavailable"}});
                                    const bool deny = script.deny.count(number) > 0;
                                    json receipt = {{"eventId", event["eventId"]},
                                                    {"status", deny ? "denied" : "recorded"}};
                                    if (deny)
                                        receipt["reason"] = "membership_denied";
                                    else
                                        receipt["attendanceId"] = uuid_v4().to_string();
                                    return FakeReply::json(200, receipt);
                                });
    }

    std::string sync_key() const { return terminal_sync_key(kOrg, kDevice); }
    void store_sync(const TerminalSync& sync) {
        auto held = core::lock_storage(f.desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_record(
            *held, *credentials, sync_key(), sync,
            [](const TerminalSync& s) -> std::expected<std::string, std::string> {
                return records::write_terminal_sync_text(s);
            }));
    }
    std::optional<TerminalSync> stored_sync() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded = core::load_protected_record(*held, *credentials, sync_key(),
                                                  &records::read_terminal_sync_text);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    void store_queue(const std::vector<Pending>& queue) {
        ASSERT_TRUE(core::save_pending_attendance(f.desktop->protected_folder, *credentials,
                                                  storage_session(), kStaff, queue));
    }
    // None when the queue was never saved.
    std::optional<std::vector<Pending>> stored_queue() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded =
            core::load_protected_record(*held, *credentials, core::pending_queue_key(kOrg, kStaff),
                                        &records::read_pending_queue_text);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }

    std::int64_t now() const { return f.clock.unix_millis(); }
    // A saved search over [now - `from_minutes`, now - `to_minutes`].
    TerminalCursor cursor(int from_minutes, int to_minutes, std::uint32_t position = 0) const {
        // For example, cursor(120, 0, 30) searches the last two hours, starting at position 30.
        return TerminalCursor{kSearch, position,
                              format_rfc3339_millis(now() - from_minutes * 60'000),
                              format_rfc3339_millis(now() - to_minutes * 60'000)};
    }
    // A sync that left a search open: since and lastEnd both at the window start, with the cursor
    // kept.
    TerminalSync open_sync(const TerminalCursor& c) const {
        return TerminalSync{c.start_time, c.start_time, c};
    }

    // A face check-in `minutes_ago`, numbered by the terminal `serial`.
    json record(int serial, int minutes_ago) const {
        // employeeNoString grows with serial, so each record names another person; the first
        // whole-call test sets minor to 1 to turn one record into a skipped non-attendance record.
        return {{"major", 5},
                {"minor", 75},
                {"attendanceStatus", "checkIn"},
                {"serialNo", serial},
                {"employeeNoString", std::to_string(1000 + serial)},
                {"time", format_rfc3339_millis(now() - minutes_ago * 60'000)},
                {"cardNo", ""},
                {"name", "Test Person"}};
    }
    // One page answer for `c`: "MORE" when `total` is past this page.
    json page(const TerminalCursor& c, const json& list, std::uint64_t total = 0) const {
        // For example, position 30 with four records and a total of 90 gives end 34, "MORE" and
        // totalMatches 90; position 0 with no records gives "NO MATCH" and a total of 0.
        const std::uint64_t end = c.position + list.size();
        const bool more = total > end;
        return {{"AcsEvent",
                 {{"searchID", c.search_id.to_string()},
                  {"responseStatusStrg", more ? "MORE" : (list.empty() ? "NO MATCH" : "OK")},
                  {"numOfMatches", list.size()},
                  {"totalMatches", more ? total : end},
                  {"deviceSerial", kSerial},
                  {"InfoList", list}}}};
    }
    // The page's events as the terminal reader turns them out.
    std::vector<Pending> expected(const TerminalCursor& c, const json& answer) const {
        // Reads the page with the terminal reader at the fixture's now; the tests compare these
        // events with what the poll queues and uploads.
        auto read = readers::parse_acs_event_page(setup, c, answer, now());
        EXPECT_TRUE(read) << read.error();
        std::vector<Pending> out;
        for (const AttendanceEvent& e : read->events)
            out.push_back(queued(e));
        return out;
    }
    // Queues one identity answer and one search answer, both behind a SHA-256 digest; a poll asks
    // for identity before it searches.
    void serve_page(const json& answer) {
        auto info = test::TerminalReply::xml(std::string(kDeviceXml));
        info.digest = test::FakeDigest::sha256;
        terminal.queue(std::string(readers::kDeviceInfoPath), info);
        auto reply = test::TerminalReply::json(answer.dump());
        reply.digest = test::FakeDigest::sha256;
        terminal.queue("/ISAPI/AccessControl/AcsEvent", reply);
    }
    std::size_t searches() const {
        std::size_t n = 0;
        // Only search requests that passed the digest check count, so challenge round trips are
        // left out.
        for (const auto& r : terminal.requests())
            n += r.target == readers::kAcsEventPath && r.digest_passed == true;
        return n;
    }

    std::string run() {
        // Looks the command up in the table and runs it with the fixture's window; a missing
        // command gives "no such command".
        for (const CommandDefinition& command : command_table()) {
            if (command.name == "desktop_poll_terminal") {
                auto result = run_command(f.services, command,
                                          CommandCall{"desktop_poll_terminal", "{}", f.window});
                // Every run, whether it succeeds or fails, leaves the reader-busy flag clear.
                EXPECT_FALSE(f.desktop->reader_busy->load());
                return outcome(result);
            }
        }
        return "no such command";
    }

    test::FakeTerminal terminal;
    records::TerminalSetup setup;
    test::CommandFixture f;
};

std::string answer(int denied, std::string_view message, bool more, int pending, int recorded) {
    // Keys are given in alphabetical order, the order in which nlohmann::json dumps an object.
    return "ok:" + json{{"denied", denied},
                        {"message", message},
                        {"more", more},
                        {"pending", pending},
                        {"recorded", recorded}}
                       .dump();
}

TEST(PollTerminal, PageQueuedPositionMovedAndUploaded) {
    PollFixture x;
    // Position 30 of a search with 90 matches.
    const TerminalCursor searched = x.cursor(120, 0, 30);
    x.store_sync(x.open_sync(searched));
    const Pending other = queued(event(7), uuid_v4());  // another reader's scan stays queued
    x.store_queue({other});
    json list = json::array({x.record(1, 50), x.record(2, 40), x.record(3, 30)});
    list.push_back(x.record(4, 20));
    // The fourth record is skipped, but the position still moves past it.
    list.back()["minor"] = 1;  // not an attendance record
    const json page = x.page(searched, list, 90);
    x.serve_page(page);
    const auto scans = x.expected(searched, page);
    ASSERT_EQ(scans.size(), 3u);
    UploadScript script;
    // The second upload is denied.
    script.deny = {2};
    x.serve_uploads(script);

    // Two recorded, one denied, one skipped and none retained. "more" is true because 34 < 90, and
    // one scan is pending: the other reader's.
    EXPECT_EQ(x.run(), answer(1, terminal_poll_summary(2, 1, 1, 0), true, 1, 2));
    EXPECT_EQ(x.searches(), 1u);
    std::vector<std::string> uploaded;
    for (const Pending& p : scans)
        uploaded.push_back(p.event.event_id.to_string());
    EXPECT_EQ(script.event_ids, uploaded);
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>{other});
    TerminalCursor next = searched;
    // 30 plus the four records read gives 34; since and lastEnd stay at the window start while the
    // search is open.
    next.position = 34;
    EXPECT_EQ(x.stored_sync(), (TerminalSync{searched.start_time, searched.start_time, next}));
    // The access check carried the session cookie.
    const auto access = x.workspace.requests_to(core::scanner_attendance_access_path(kDevice));
    ASSERT_EQ(access.size(), 1u);
    EXPECT_TRUE(x.workspace.carries_session(access[0]));
}

TEST(PollTerminal, EmptyPageStillSavesBothRecords) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    x.store_sync(x.open_sync(searched));
    x.serve_page(x.page(searched, json::array()));

    // An empty page still closes the window, because the reply is not "MORE".
    EXPECT_EQ(x.run(), answer(0, terminal_poll_summary(0, 0, 0, 0), false, 0, 0));
    // The queue is written even with nothing to add.
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>{});  // saved, as an empty queue
    EXPECT_EQ(x.stored_sync(),
              (TerminalSync{searched.start_time, searched.end_time, std::nullopt}));
}

TEST(PollTerminal, UploadFailureAtTheThirdAnswersTheCountsSoFar) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    x.store_sync(x.open_sync(searched));
    const json page =
        x.page(searched,
               json::array({x.record(1, 50), x.record(2, 40), x.record(3, 30), x.record(4, 20)}));
    x.serve_page(page);
    const auto scans = x.expected(searched, page);
    UploadScript script;
    script.deny = {1};
    // The first upload is denied, the second is recorded and the third gets a 503.
    script.fail_at = 3;
    x.serve_uploads(script);

    // Uploads stop at the third, so the fourth is never sent. The third and fourth stay queued,
    // and the window still closes, since the page was the last.
    EXPECT_EQ(x.run(), answer(1, kUnavailable, false, 2, 1));
    EXPECT_EQ(script.event_ids.size(), 3u);
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>(scans.begin() + 2, scans.end()));
    EXPECT_EQ(x.stored_sync(),
              (TerminalSync{searched.start_time, searched.end_time, std::nullopt}));
}

TEST(PollTerminal, FailedSyncSaveKeepsThePositionAndTheNextCallUploads) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    const TerminalSync before = x.open_sync(searched);
    x.store_sync(before);
    const json page = x.page(searched, json::array({x.record(1, 50), x.record(2, 40)}));
    x.serve_page(page);
    const auto scans = x.expected(searched, page);
    UploadScript script;
    x.serve_uploads(script);

    // Fails the rename that saves the sync record. The queue save happens first and goes through,
    // so the page's scans stay queued while the position does not move.
    blocked_file = core::protected_record_path(x.folder, x.sync_key()).filename().string();
    const std::string failed = x.run();
    EXPECT_TRUE(failed.starts_with("error:")) << failed;
    EXPECT_EQ(x.stored_queue(), scans);
    EXPECT_EQ(x.stored_sync(), before);
    // No upload happens after the failed sync save.
    EXPECT_TRUE(script.event_ids.empty());

    // The same records again: found queued, not queued twice, uploaded.
    blocked_file.clear();
    // The second call reads the same records again; they match the queued ones, so they are
    // uploaded once and the window closes.
    EXPECT_EQ(x.run(), answer(0, terminal_poll_summary(2, 0, 0, 0), false, 0, 2));
    EXPECT_EQ(x.searches(), 2u);
    EXPECT_EQ(script.event_ids.size(), 2u);
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>{});
    EXPECT_EQ(x.stored_sync(),
              (TerminalSync{searched.start_time, searched.end_time, std::nullopt}));
}

TEST(PollTerminal, ScanOlderThanTwelveHoursIsRetained) {
    PollFixture x;
    // A window from twelve and a half hours ago to one hour ago.
    const TerminalCursor searched = x.cursor(12 * 60 + 30, 60);
    x.store_sync(x.open_sync(searched));
    // The first scan is 12 h 10 min old and the second 90 min old.
    const json page = x.page(searched, json::array({x.record(1, 12 * 60 + 10), x.record(2, 90)}));
    x.serve_page(page);
    const auto scans = x.expected(searched, page);
    UploadScript script;
    x.serve_uploads(script);

    // The older scan is retained in the queue for the owner; the newer one is uploaded.
    EXPECT_EQ(x.run(), answer(0, terminal_poll_summary(1, 0, 0, 1), false, 1, 1));
    EXPECT_EQ(script.event_ids, std::vector<std::string>{scans[1].event.event_id.to_string()});
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>{scans[0]});
}

TEST(PollTerminal, FullQueueRefusesTheNewScanAndSavesNothing) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    const TerminalSync before = x.open_sync(searched);
    x.store_sync(before);
    // 499 scans from other devices; the page's two new scans would exceed 500.
    std::vector<Pending> full;
    for (int i = 0; i < 499; ++i)
        full.push_back(queued(event(i), uuid_v4()));
    x.store_queue(full);
    x.serve_page(x.page(searched, json::array({x.record(1, 50), x.record(2, 40)})));
    UploadScript script;
    x.serve_uploads(script);

    // Refusing the merge saves neither record and uploads nothing.
    EXPECT_EQ(x.run(), err(poll_sentence::kQueueFull));
    EXPECT_EQ(x.stored_queue(), full);
    EXPECT_EQ(x.stored_sync(), before);
    EXPECT_TRUE(script.event_ids.empty());
}

TEST(PollTerminal, FullQueueOfThePageItselfPassesAndUploads) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    x.store_sync(x.open_sync(searched));
    const json page = x.page(searched, json::array({x.record(1, 50), x.record(2, 40)}));
    x.serve_page(page);
    const auto scans = x.expected(searched, page);
    std::vector<Pending> full;
    for (int i = 0; i < 498; ++i)
        full.push_back(queued(event(i), uuid_v4()));
    // The queue already holds the page's two scans, making 500; nothing on the page is new, so the
    // merge passes.
    x.store_queue([&] {
        auto q = full;
        q.insert(q.end(), scans.begin(), scans.end());
        return q;
    }());
    UploadScript script;
    x.serve_uploads(script);

    EXPECT_EQ(x.run(), answer(0, terminal_poll_summary(2, 0, 0, 0), false, 498, 2));
    // The two uploaded scans leave the queue, and the 498 from other devices stay.
    EXPECT_EQ(x.stored_queue(), full);
}

TEST(PollTerminal, ChangedEvidenceKeepsTheOriginal) {
    PollFixture x;
    const TerminalCursor searched = x.cursor(120, 0);
    const TerminalSync before = x.open_sync(searched);
    x.store_sync(before);
    const json page = x.page(searched, json::array({x.record(1, 50)}));
    x.serve_page(page);
    Pending original = x.expected(searched, page).at(0);
    // Same event id as the page's first scan, but another subject type.
    original.event.subject_type = records::SubjectType::staff;
    x.store_queue({original});

    EXPECT_EQ(x.run(), err(poll_sentence::kEvidenceChanged));
    EXPECT_EQ(x.stored_queue(), std::vector<Pending>{original});
    // The queued original wins: nothing is replaced and the position is not moved.
    EXPECT_EQ(x.stored_sync(), before);
}

TEST(PollTerminal, RefusalsBeforeTheTerminalIsAsked) {
    const std::string access_changed = err(poll_sentence::kAccessChanged);
    struct Case {
        const char* name;
        std::function<void(PollFixture&)> arrange;
        std::string expected;
        bool access_asked;
    };
    const Case cases[] = {
        {"a fingerprint reader selected",
         [](PollFixture& x) {
             records::SecugenSetup secugen;
             secugen.device_id = uuid_v4();
             secugen.branch_id = kBranch;
             x.select(secugen);
         },
         err(poll_sentence::kNotTerminal), false},
        {"terminal of another branch",
         [](PollFixture& x) {
             records::TerminalSetup other = x.setup;
             other.branch_id = uuid_v4();
             x.select(other);
         },
         err("Your staff account does not have access to this reader's branch."), false},
        {"simulation",
         [](PollFixture& x) {
             x.serve_access({{"id", kDevice.to_string()},
                             {"branchId", kBranch.to_string()},
                             {"state", "paired"},
                             {"mode", "simulation"}});
         },
         access_changed, true},
        {"pairing",
         [](PollFixture& x) {
             x.serve_access({{"id", kDevice.to_string()},
                             {"branchId", kBranch.to_string()},
                             {"state", "pairing"}});
         },
         access_changed, true},
        {"no sync record", [](PollFixture&) {}, err(poll_sentence::kNoSyncRecord), true},
        {"unreadable history",
         [](PollFixture& x) {
             // lastEnd is not a time, so no window can be chosen.
             x.store_sync(TerminalSync{"2026-12-12T08:00:00Z", "soon", {}});
         },
         err(poll_sentence::kHistoryUnverified), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollFixture x;
        c.arrange(x);
        EXPECT_EQ(x.run(), c.expected);
        // The first two refusals come before the access check; the others after it.
        EXPECT_EQ(x.workspace.requests_to(core::scanner_attendance_access_path(kDevice)).size(),
                  c.access_asked ? 1u : 0u);
        EXPECT_TRUE(x.terminal.requests().empty());
        // The queue was never saved in any refusal.
        EXPECT_EQ(x.stored_queue(), std::nullopt);
    }
}

TEST(PollTerminal, NewWindowIsSearchedAndAFailedSearchWritesNothing) {
    PollFixture x;
    const std::string since = format_rfc3339_millis(x.now() - 30 * 60'000);
    const std::string last_end = format_rfc3339_millis(x.now() - 10 * 60'000);
    const TerminalSync before{since, last_end, std::nullopt};
    x.store_sync(before);
    // The answer names another search than the one the command opened.
    x.serve_page(x.page(x.cursor(30, 0), json::array({x.record(1, 5)})));

    EXPECT_EQ(x.run(), err(readers::sync_sentence::kOtherSearch));
    EXPECT_EQ(x.stored_sync(), before);
    EXPECT_EQ(x.stored_queue(), std::nullopt);
    const auto requests = x.terminal.requests();
    ASSERT_FALSE(requests.empty());
    const json sent = json::parse(requests.back().body)["AcsEventCond"];
    // lastEnd ten minutes ago less the two-minute overlap puts the start twelve minutes ago, later
    // than since at thirty minutes ago; the end is now.
    EXPECT_EQ(sent["startTime"], format_rfc3339_millis(x.now() - 12 * 60'000));
    EXPECT_EQ(sent["endTime"], format_rfc3339_millis(x.now()));
    EXPECT_EQ(sent["searchResultPosition"], 0);
    // A new window is a new search, so the saved kSearch is not sent.
    EXPECT_NE(sent["searchID"], kSearch.to_string());
}

TEST(PollTerminal, SlowTerminalEndsTheCallAndWritesNothing) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(PollFixture&)> interrupt;
        std::string expected;
    };
    const Case cases[] = {
        {"workspace changed",
         [](PollFixture& x) { x.f.desktop->workspace_generation->fetch_add(1); },
         err(core::kGenerationMovedSentence)},
        {"25 seconds without an answer",
         [](PollFixture& x) { x.f.clock.advance(readers::kTerminalCommandDeadline); },
         err("The terminal did not respond in time. Check its connection and retry.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollFixture x;
        const TerminalCursor searched = x.cursor(120, 0);
        const TerminalSync before = x.open_sync(searched);
        x.store_sync(before);
        auto info = test::TerminalReply::xml(std::string(kDeviceXml));
        info.digest = test::FakeDigest::sha256;
        x.terminal.queue(std::string(readers::kDeviceInfoPath), info);
        test::TerminalReply hang;
        hang.hang = true;
        x.terminal.queue("/ISAPI/AccessControl/AcsEvent", hang);

        // Runs the poll on another thread, so this one can interrupt it while the search hangs.
        auto call = std::async(std::launch::async, [&] { return x.run(); });
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (x.terminal.hanging() == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(x.terminal.hanging(), 1u);
        // Bumping the generation or spending the deadline while the search hangs ends the call.
        c.interrupt(x);
        // The call returns within two seconds of real time.
        EXPECT_EQ(call.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(call.get(), c.expected);
        // An interrupted search leaves the sync record as it was and saves no queue.
        EXPECT_EQ(x.stored_sync(), before);
        EXPECT_EQ(x.stored_queue(), std::nullopt);
    }
}

}  // namespace
}  // namespace bv::commands
