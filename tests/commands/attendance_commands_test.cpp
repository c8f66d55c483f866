/*
 * Runs the desktop_archive_attendance and desktop_retry_attendance commands through the command
 * table against a fake workspace, with a signed-in owner, a protected folder and a paired reader.
 * Each test first writes the pending queues it needs with store, then registers the workspace
 * routes it expects and runs a command. It then compares the answer text, the requests the fake
 * workspace recorded and the queues read back from protected storage. Reconciliation archives one
 * named scan after a verified receipt, while retry uploads the owner's own queue in order and
 * stops at the first failure.
 */
#include "commands/attendance_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "records/json_value.hpp"
#include "util/rfc3339.hpp"

namespace bv::records {
// Failure messages show a queued scan as its stored JSON text.
void PrintTo(const Pending& pending, std::ostream* out) {
    *out << write_pending_text(pending);
}
}  // namespace bv::records

namespace bv::commands {
namespace {

using nlohmann::json;
using records::Pending;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;
using test::UploadClaims;

// Dereferences the parse result unchecked, so it is only used with literals that parse.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

// kOrg and kDevice are the organization and reader the fixture pairs, and kBranch is the one
// branch the session grants. kStaff names a second account whose queue the archive tests fill.
const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kOwner = id("22222222-2222-4222-8222-222222222222");
const Uuid kStaff = id("33333333-3333-4333-8333-333333333333");
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
// Kept as text, not a Uuid, because session_json takes the session id as text.
const std::string kSessionId = "11111111-1111-4111-8111-111111111111";

// A command answer is "error:" followed by the sentence shown to the user; these constants are
// matched whole.
const std::string kSessionChanged =
    "error:The signed-in workspace or permissions changed. Start this action again.";
const std::string kGenerationMoved =
    "error:You signed out or changed the workspace. Start this action again.";
const std::string kReasonRefused =
    "error:Explain how you checked or corrected this scan, using 12 to 1,000 characters.";
const std::string kNoLongerPending = "error:This scan is no longer pending. Refresh the list.";
// 28 code points, inside the 12 to 1,000 range.
const std::string kGoodReason = "Checked the door camera log.";

// Builds an owner holding both permissions by default; the guard tests pass another role or a
// shorter permission list to trip one check each.
json session_json(std::string role = "owner", std::vector<std::string> permissions = {
                                                  "attendance:write", "organization:write"}) {
    return test::session_json({.session_id = kSessionId,
                               .actor = kOwner.to_string(),
                               .role = std::move(role),
                               .permissions = std::move(permissions),
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// A signed-in owner in the workspace window, a real protected folder, the reader paired.
struct AttendanceFixture : test::SignedInDesktop {
    // The command fixture is bound to this desktop before the reader key for kOrg and kDevice is
    // registered, so commands see that reader as paired.
    AttendanceFixture() : SignedInDesktop({.session = session_json()}) {
        f.use(*this);
        register_reader_key(kOrg, kDevice);
    }

    // What the storage calls need of a session: the organization.
    records::Session storage_session() const {
        // Only the organization and actor ids are filled; the other members keep their defaults.
        records::Session s;
        s.organization.id = kOrg;
        s.actor.id = kOwner;
        return s;
    }
    void store(const Uuid& staff, const std::vector<Pending>& queue) {
        // Writes `queue` under the fixture's credentials as the queue of `staff`. A failed
        // ASSERT_TRUE here ends only this helper, not the calling test.
        ASSERT_TRUE(core::save_pending_attendance(f.desktop->protected_folder, *credentials,
                                                  storage_session(), staff, queue));
    }
    std::vector<Pending> stored(const Uuid& staff) {
        // Storage stays locked for the read, and the record key combines the organization with the
        // account.
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded =
            core::load_protected_record(*held, *credentials, core::pending_queue_key(kOrg, staff),
                                        &records::read_pending_queue_text);
        EXPECT_TRUE(loaded);
        // The outer check is the read and the inner one is whether a record exists. No record
        // reads as an empty queue, and a failed read has already failed the expectation above.
        return loaded && *loaded ? **loaded : std::vector<Pending>{};
    }

    std::string run(std::string_view name, const std::string& args = "{}") {
        // Returns the command's whole answer text, "ok:..." or "error:...".
        return f.run_through_table(name, args);
    }

    // A scan captured `minutes_ago` by the paired reader.
    Pending scan(std::int64_t minutes_ago, std::string reference = "secugen-0af3") {
        // Each call draws a new event id, so two scans share one only when a test copies it.
        Pending p;
        p.device = kDevice;
        p.branch = kBranch;
        p.event.event_id = uuid_v4();
        p.event.member_reference = std::move(reference);
        p.event.subject_type = records::SubjectType::staff;
        p.event.action = records::AttendanceAction::check_in;
        // The time comes from the fake clock: minutes_ago 5 gives the clock minus 300,000 ms.
        p.event.occurred_at = format_rfc3339_millis(f.clock.unix_millis() - minutes_ago * 60'000);
        p.event.method = "fingerprint";
        p.event.outcome = "matched";
        return p;
    }

    // Declared after the base, so the constructor body can use it once both are built.
    test::CommandFixture f;
};

// =============================================================================================
// Reconciliation.

std::string archive_args(const Uuid& event_id, const Uuid& captured_by,
                         const std::string& reason = kGoodReason) {
    // capturedBy names the account whose queue is searched for the event; it need not be the
    // signed-in actor.
    return json{{"eventId", event_id.to_string()},
                {"capturedBy", captured_by.to_string()},
                {"reason", reason}}
        .dump();
}

std::string archive_answer(int pending, const json& receipt) {
    // nlohmann::json keeps object keys sorted, so the dumped text lists archived, pending and
    // receipt in that order, which the prefix checks further down rely on.
    return "ok:" + json{{"archived", true}, {"pending", pending}, {"receipt", receipt}}.dump();
}

// The receipt the workspace gives for `scan`, archived a minute ago.
json good_receipt(const AttendanceFixture& x, const Pending& scan) {
    // Every id and the event hash match `scan`, and archivedAt lies one minute before the fake
    // clock, which the receipt checks accept.
    return {{"archived", true},
            {"orgId", kOrg.to_string()},
            {"deviceId", scan.device.to_string()},
            {"branchId", scan.branch.to_string()},
            {"eventId", scan.event.event_id.to_string()},
            {"eventHash", *core::attendance_event_hash(scan.event)},
            {"archivedAt", format_rfc3339_millis(x.f.clock.unix_millis() - 60'000)},
            {"replayed", false}};
}

void serve_reconcile(AttendanceFixture& x, std::function<FakeReply(const RecordedRequest&)> h) {
    // Requests to this path are the ones requests_to lists in the checks.
    x.workspace.protected_route("POST", std::string(core::kScannerReconcilePath), std::move(h));
}

// Each case is a raw reason paired with the trimmed text that would be sent, or with none when
// refused; every refusal gives the same sentence.
TEST(ReconcileReason, CountedInCodePointsTrimmedOfUnicodeWhiteSpace) {
    const std::string twelve = "abcdefghijkl";
    const std::string eleven = "abcdefghijk";
    std::string accented;
    for (int i = 0; i < 12; ++i)
        accented += "\u00e9";
    std::string ideographic_pad = eleven;
    // Eleven letters plus nine U+3000 make 20 code points. The result is refused, so U+3000 is
    // trimmed before the minimum is checked.
    for (int i = 0; i < 9; ++i)
        ideographic_pad += "\u3000";
    const std::string thousand(1000, 'r');
    struct Case {
        std::string name;
        std::string reason;
        std::optional<std::string> sent;  // none: refused
    };
    // The padded short cases show the minimum applies after trimming. The case of 1,000 plus one
    // space is refused although trimming would leave 1,000, so the maximum applies to the
    // untrimmed text. Line feed and tab may stay inside, while CR, NUL, DEL and the C1 controls
    // are refused anywhere.
    const Case cases[] = {
        {"12 with spaces around", "   " + twelve + " ", twelve},
        {"11 padded with spaces to 20", "    " + eleven + "     ", std::nullopt},
        {"11 padded with U+3000", ideographic_pad, std::nullopt},
        {"11 and a no-break space", eleven + "\u00a0", std::nullopt},
        {"12 accented letters", accented, accented},
        {"exactly 1,000", thousand, thousand},
        {"1,000 and one space", thousand + " ", std::nullopt},
        {"line feed and tab inside", "Checked\tthe\nlog book", "Checked\tthe\nlog book"},
        {"line feed at the end is trimmed", twelve + "\n", twelve},
        {"carriage return inside", "Checked the\r\nlog book", std::nullopt},
        {"NUL inside", std::string("Checked the") + '\0' + "log book", std::nullopt},
        {"DEL inside", "Checked the\x7flog book", std::nullopt},
        {"U+0085 inside", "Checked the\u0085log book", std::nullopt},
        {"U+009F inside", "Checked the\u009flog book", std::nullopt},
        {"U+00A0 inside", "Checked the\u00a0log book", "Checked the\u00a0log book"},
        {"not UTF-8", "Checked the \xff log book", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // check_reconcile_reason gives the sentence without the "error:" that the command answer
        // adds, hence the concatenation below.
        auto checked = check_reconcile_reason(c.reason);
        if (c.sent) {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_EQ(*checked, *c.sent);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ("error:" + checked.error(), kReasonRefused);
        }
    }
}

TEST(ArchiveAttendance, SendsTheScanExactlyAndRemovesItAfterTheReceipt) {
    AttendanceFixture x;
    // Built by hand rather than with scan(), so its id and time are fixed and the body can be
    // compared byte for byte.
    Pending scan;
    scan.device = kDevice;
    scan.branch = kBranch;
    scan.event.event_id = id("6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e");
    scan.event.member_reference = "secugen-0af3";
    scan.event.subject_type = records::SubjectType::staff;
    scan.event.action = records::AttendanceAction::check_out;
    // Archiving applies no event rules: a scan far outside the replay window, with an offset
    // that is sent as stored.
    scan.event.occurred_at = "2025-12-06T07:46:40.250+02:00";
    scan.event.method = "fingerprint";
    scan.event.outcome = "matched";
    const Pending other = x.scan(5);
    // The named scan sits at the head with another behind it, to show that only the named one
    // leaves.
    x.store(kStaff, {scan, other});

    json receipt = good_receipt(x, scan);
    // The handler captures `receipt` by reference and answers with it as it stands when the
    // request arrives.
    serve_reconcile(x, [&](const RecordedRequest&) { return FakeReply::json(200, receipt); });
    // The reason has U+3000 and a space before it, a line feed and a space after it, and a tab
    // inside; only the inner tab survives trimming in the body.
    const std::string answer =
        x.run("desktop_archive_attendance",
              archive_args(scan.event.event_id, kStaff, "\u3000 Checked the\tdoor log.\n "));

    const auto sent = x.workspace.requests_to(core::kScannerReconcilePath);
    ASSERT_EQ(sent.size(), 1u);
    // The protected route already required the session cookie and an issued CSRF token.
    EXPECT_FALSE(sent[0].header("Authorization"));
    // Keys are sorted at every level, occurredAt keeps its stored offset, and the reason is
    // already trimmed.
    EXPECT_EQ(sent[0].body,
              R"({"branchId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
              R"("deviceId":"0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b",)"
              R"("event":{"action":"check_out","eventId":"6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e",)"
              R"("memberReference":"secugen-0af3","method":"fingerprint",)"
              R"("occurredAt":"2025-12-06T07:46:40.250+02:00","outcome":"matched",)"
              R"("subjectType":"staff"},)"
              R"("eventHash":"f1a918647e9755adacda7b1b52ccb942ef2da86b7e76aff9e275f7cdb9740f59",)"
              R"("reason":"Checked the\tdoor log."})");
    // pending counts what is left in kStaff's queue: the one other scan.
    EXPECT_EQ(answer, archive_answer(1, receipt));
    EXPECT_EQ(x.stored(kStaff), std::vector<Pending>{other});
}

TEST(ArchiveAttendance, ReceiptChecksKeepTheScanWithTheirOwnSentences) {
    // Three refusal sentences: one for malformed receipts, one for a receipt time that does not
    // parse (with no sentence about retaining), and one for a well-formed receipt that disagrees
    // with the scan.
    const std::string unreadable =
        "error:The reconciliation receipt could not be verified. The scan was retained.";
    const std::string unparsable_time = "error:The reconciliation receipt could not be verified.";
    const std::string mismatch =
        "error:The reconciliation receipt did not match this captured scan. The scan was "
        "retained.";
    struct Case {
        std::string name;
        std::function<void(json&, const AttendanceFixture&)> change;
        std::string expected;  // "ok" or the error
    };
    // replayed true and an archivedAt a year old are both accepted, and undeclared members are
    // ignored. The hash must match exactly in lower case. An archivedAt three minutes after the
    // clock is a mismatch, while good_receipt's one minute before is not.
    const Case cases[] = {
        {"as sent", [](json&, const AttendanceFixture&) {}, "ok"},
        {"replayed", [](json& r, const AttendanceFixture&) { r["replayed"] = true; }, "ok"},
        {"a year ago",
         [](json& r, const AttendanceFixture&) { r["archivedAt"] = "2024-12-06T07:46:40Z"; }, "ok"},
        {"undeclared member ignored", [](json& r, const AttendanceFixture&) { r["note"] = "x"; },
         "ok"},
        {"no replayed member", [](json& r, const AttendanceFixture&) { r.erase("replayed"); },
         unreadable},
        {"not an object", [](json& r, const AttendanceFixture&) { r = json::array(); }, unreadable},
        {"id not a UUID", [](json& r, const AttendanceFixture&) { r["orgId"] = "org"; },
         unreadable},
        {"archivedAt not a time",
         [](json& r, const AttendanceFixture&) { r["archivedAt"] = "yesterday"; }, unparsable_time},
        {"not archived", [](json& r, const AttendanceFixture&) { r["archived"] = false; },
         mismatch},
        {"other organization",
         [](json& r, const AttendanceFixture&) { r["orgId"] = uuid_v4().to_string(); }, mismatch},
        {"other device",
         [](json& r, const AttendanceFixture&) { r["deviceId"] = uuid_v4().to_string(); },
         mismatch},
        {"other branch",
         [](json& r, const AttendanceFixture&) { r["branchId"] = uuid_v4().to_string(); },
         mismatch},
        {"other event",
         [](json& r, const AttendanceFixture&) { r["eventId"] = uuid_v4().to_string(); }, mismatch},
        {"hash in upper case",
         [](json& r, const AttendanceFixture&) {
             // Upper-cases every hex digit of the expected hash.
             std::string hash = r["eventHash"];
             for (char& c : hash)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r["eventHash"] = hash;
         },
         mismatch},
        {"three minutes ahead",
         [](json& r, const AttendanceFixture& x) {
             r["archivedAt"] = format_rfc3339_millis(x.f.clock.unix_millis() + 180'000);
         },
         mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceFixture x;
        // A day old, well past the replay window that kOld sits just outside, yet archived all the
        // same.
        const Pending scan = x.scan(60 * 24);
        x.store(kStaff, {scan});
        json receipt = good_receipt(x, scan);
        // The change is applied before the route is served, so the handler returns the changed
        // receipt.
        c.change(receipt, x);
        serve_reconcile(x, [&](const RecordedRequest&) { return FakeReply::json(200, receipt); });
        const std::string answer =
            x.run("desktop_archive_attendance", archive_args(scan.event.event_id, kStaff));
        if (c.expected == "ok") {
            // The answer carries the receipt as read and written back, not as sent, so an ignored
            // member such as "note" is not echoed.
            const auto read_back = records::read_archive_receipt_value(receipt);
            ASSERT_TRUE(read_back);
            EXPECT_EQ(answer, archive_answer(0, records::archive_receipt_to_value(*read_back)));
            EXPECT_TRUE(x.stored(kStaff).empty());
        } else {
            EXPECT_EQ(answer, c.expected);
            // A refused receipt leaves the queue exactly as stored.
            EXPECT_EQ(x.stored(kStaff), std::vector<Pending>{scan});
        }
    }
}

TEST(ArchiveAttendance, GuardsInOrderSendNothing) {
    struct Case {
        std::string name;
        json session;
        std::string reason;
        bool other_account;  // the scan lies in the owner's own queue, not the one named
        std::string expected;
    };
    // Each case fails one guard, and the first guard it fails decides the answer. The order is
    // role, attendance:write, the reason, whether the scan is in the named queue, then the branch.
    // The staff case also has a bad reason, yet gets the role sentence.
    const Case cases[] = {
        {"staff role, bad reason", session_json("staff"), "short", false,
         "error:Only the gym owner can configure an attendance reader."},
        {"owner without attendance:write", session_json("owner", {"organization:write"}),
         kGoodReason, false,
         "error:Sign in with a staff account that has permission for this action."},
        {"reason too short", session_json(), "  short  ", false, kReasonRefused},
        {"scan in another account's queue", session_json(), kGoodReason, true, kNoLongerPending},
        {"branch not the owner's",
         [] {
             json s = session_json();
             // Clears the actor's branches, which leaves the reader's branch outside them.
             s["actor"]["branchIds"] = json::array();
             return s;
         }(),
         kGoodReason, false,
         "error:Your staff account does not have access to this reader's branch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceFixture x;
        // Replaces the session the fixture started with, so the guards see this case's session.
        x.workspace.serve_session(c.session);
        const Pending scan = x.scan(10);
        // With other_account the scan goes into kOwner's queue while the arguments name kStaff, so
        // the lookup finds nothing.
        x.store(c.other_account ? kOwner : kStaff, {scan});
        // A 500 answer is served, but the check below shows the route is never reached.
        serve_reconcile(x, [](const RecordedRequest&) { return FakeReply::json(500, {}); });
        EXPECT_EQ(x.run("desktop_archive_attendance",
                        archive_args(scan.event.event_id, kStaff, c.reason)),
                  c.expected);
        EXPECT_TRUE(x.workspace.requests_to(core::kScannerReconcilePath).empty());
    }
}

TEST(ArchiveAttendance, RemovesEveryCopyAndCountsTheCapturingAccount) {
    AttendanceFixture x;
    const Pending first = x.scan(30);
    Pending copy = x.scan(20);
    copy.event.event_id = first.event.event_id;
    copy.device = uuid_v4();
    const Pending last = x.scan(10);
    // first and copy share an event id but not the device, and they are stored as first, last,
    // copy; the owner's queue holds two unrelated scans.
    x.store(kStaff, {first, last, copy});
    x.store(kOwner, {x.scan(3), x.scan(2)});

    std::vector<Pending> answered;
    // Answers 200 only for an event id and device matching first or last; the copy would get 409,
    // so a passing run shows it was not the one sent.
    serve_reconcile(x, [&](const RecordedRequest& r) {
        const json body = json::parse(r.body);
        for (const Pending& p : {first, last}) {
            if (body["event"]["eventId"] == p.event.event_id.to_string() &&
                body["deviceId"] == p.device.to_string())
                return FakeReply::json(200, good_receipt(x, p));
        }
        return FakeReply::json(409, {});
    });
    // The first copy in queue order is the one sent; both leave the queue.
    const std::string one =
        x.run("desktop_archive_attendance", archive_args(first.event.event_id, kStaff));
    // pending 1: only last stays in kStaff's queue, and both scans carrying first's event id are
    // gone.
    EXPECT_TRUE(one.starts_with(R"(ok:{"archived":true,"pending":1,)")) << one;
    EXPECT_EQ(x.stored(kStaff), std::vector<Pending>{last});
    // The owner's own queue does not count.
    const std::string two =
        x.run("desktop_archive_attendance", archive_args(last.event.event_id, kStaff));
    // pending 0 although kOwner still holds two scans, because only the capturedBy account's queue
    // is counted.
    EXPECT_TRUE(two.starts_with(R"(ok:{"archived":true,"pending":0,)")) << two;
    EXPECT_TRUE(x.stored(kStaff).empty());
    EXPECT_EQ(x.stored(kOwner).size(), 2u);
    // A third archive of the same event finds nothing to send.
    EXPECT_EQ(x.run("desktop_archive_attendance", archive_args(last.event.event_id, kStaff)),
              kNoLongerPending);
}

TEST(ArchiveAttendance, ChangeAfterTheWorkspaceArchivedKeepsTheScan) {
    struct Case {
        std::string name;
        std::function<void(AttendanceFixture&)> during_request;
        std::string expected;
    };
    // Each change happens inside the reconcile request, after the workspace has archived. The
    // command refuses, keeps the scan, and sends the request only once.
    const Case cases[] = {
        {"generation moved",
         [](AttendanceFixture& x) { x.f.desktop->workspace_generation->fetch_add(1); },
         kGenerationMoved},
        {"signed in again with another session",
         [](AttendanceFixture& x) {
             json s = session_json();
             // A new session id with the same role and permissions is enough for kSessionChanged.
             s["sessionId"] = uuid_v4().to_string();
             x.workspace.serve_session(s);
         },
         kSessionChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceFixture x;
        // Twenty hours old; archiving accepts it all the same.
        const Pending scan = x.scan(60 * 20);
        x.store(kStaff, {scan});
        serve_reconcile(x, [&](const RecordedRequest&) {
            c.during_request(x);
            return FakeReply::json(200, good_receipt(x, scan));
        });
        EXPECT_EQ(x.run("desktop_archive_attendance", archive_args(scan.event.event_id, kStaff)),
                  c.expected);
        // Exactly one request is made: the command does not send again after the change.
        EXPECT_EQ(x.workspace.requests_to(core::kScannerReconcilePath).size(), 1u);
        EXPECT_EQ(x.stored(kStaff), std::vector<Pending>{scan});
    }
}

// =============================================================================================
// Retry.

// Answers uploads: "deny-" references are denied, the upload numbered `fail_at` (1-based) gets
// 503, and `during` runs inside the upload numbered `change_at`.
struct UploadScript {
    // Upload numbers start at 1, so 0 means no upload fails and no change runs.
    int fail_at = 0;
    int change_at = 0;
    std::function<void()> during;

    // Guards claims and bodies, which the upload handler appends to.
    std::mutex mutex;
    std::vector<UploadClaims> claims;
    std::vector<std::string> bodies;
};

void serve_uploads(AttendanceFixture& x, UploadScript& script) {
    x.workspace.serve_uploads(
        kOrg, kDevice, [&script](const RecordedRequest& r, const UploadClaims& claims) {
            // The upload's 1-based number is its position in `claims`, taken under the lock.
            int number = 0;
            {
                std::lock_guard lock(script.mutex);
                script.claims.push_back(claims);
                script.bodies.push_back(r.body);
                number = static_cast<int>(script.claims.size());
            }
            // `during` runs after the lock is released.
            if (number == script.change_at && script.during)
                script.during();
            // The failed upload is still recorded in claims and bodies.
            if (number == script.fail_at)
                return FakeReply::json(503, {{"error", "unavailable"}});
            const json event = json::parse(r.body);
            // Denial is chosen by the member reference alone.
            const bool deny = event["memberReference"].get<std::string>().starts_with("deny-");
            // A denied receipt carries a reason, and a recorded one carries an attendanceId from
            // uuid_v4.
            json receipt = {{"eventId", event["eventId"]},
                            {"status", deny ? "denied" : "recorded"}};
            if (deny)
                receipt["reason"] = "membership_denied";
            else
                receipt["attendanceId"] = uuid_v4().to_string();
            return FakeReply::json(200, receipt);
        });
}

std::string retry_answer(int denied, std::optional<std::string> message, int pending,
                         int recorded) {
    // Keys are sorted as dumped, and message is JSON null when none is given.
    return "ok:" + json{{"denied", denied},
                        {"message", message ? json(*message) : json(nullptr)},
                        {"pending", pending},
                        {"recorded", recorded}}
                       .dump();
}

TEST(RetryAttendance, SummaryForms) {
    const int kOld = 60 * 12 + 1;  // minutes: just outside the replay window
    struct Case {
        std::string name;
        std::vector<std::pair<int, std::string>> scans;  // minutes ago, reference
        std::string expected;
        std::vector<std::size_t> left;  // indexes of the scans still queued
    };
    // Denied scans leave the queue just like recorded ones. Scans outside the replay window stay
    // queued and are not uploaded, and they do not stop the later scans even from the head of the
    // queue.
    const Case cases[] = {
        {"empty queue", {}, retry_answer(0, std::nullopt, 0, 0), {}},
        {"three recorded",
         {{30, "a"}, {20, "b"}, {10, "c"}},
         retry_answer(0, std::nullopt, 0, 3),
         {}},
        {"two recorded, one denied",
         {{30, "a"}, {20, "deny-b"}, {10, "c"}},
         retry_answer(1,
                      "2 attendance records confirmed; 1 scans were declined. Check enrollment "
                      "links and access rules before scanning again.",
                      0, 2),
         {}},
        {"a retained scan at the head, later scans uploaded",
         {{kOld, "old"}, {20, "b"}, {10, "c"}},
         retry_answer(0,
                      "2 attendance records confirmed; 0 declined. 1 older scans remain protected "
                      "for manual owner reconciliation. Their times were not changed.",
                      1, 2),
         {0}},
        {"four old scans, nothing uploaded",
         {{kOld, "a"}, {kOld + 1, "b"}, {kOld + 60, "c"}, {kOld, "d"}},
         retry_answer(0,
                      "0 attendance records confirmed; 0 declined. 4 older scans remain protected "
                      "for manual owner reconciliation. Their times were not changed.",
                      4, 0),
         {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceFixture x;
        std::vector<Pending> queue;
        for (const auto& [minutes, reference] : c.scans)
            queue.push_back(x.scan(minutes, reference));
        // Retry works on the signed-in owner's own queue, so the scans go under kOwner.
        x.store(kOwner, queue);
        UploadScript script;
        serve_uploads(x, script);

        EXPECT_EQ(x.run("desktop_retry_attendance"), c.expected);
        std::vector<Pending> left;
        // The expected queue is the listed scans in their original order.
        for (std::size_t i : c.left)
            left.push_back(queue[i]);
        EXPECT_EQ(x.stored(kOwner), left);
        // Every upload is the canonical text under a token of its own.
        std::set<std::string> tokens;
        // A jti repeated across uploads would shrink the set below the number of uploads.
        for (const UploadClaims& claims : script.claims)
            tokens.insert(claims.jti);
        EXPECT_EQ(tokens.size(), script.claims.size());
        // Every scan that left was uploaded once, and the retained ones were never sent.
        EXPECT_EQ(script.claims.size(), c.scans.size() - c.left.size());
    }
}

TEST(RetryAttendance, FirstUploadFailureEndsTheRunWithTheCountsSoFar) {
    AttendanceFixture x;
    std::vector<Pending> queue;
    // Five scans from 50 down to 10 minutes ago, in queue order.
    for (int i = 0; i < 5; ++i)
        queue.push_back(x.scan(50 - i * 10));
    x.store(kOwner, queue);
    UploadScript script;
    // Uploads 1 and 2 succeed and upload 3 gets 503, so uploads 4 and 5 are never tried.
    script.fail_at = 3;
    serve_uploads(x, script);

    // recorded 2 and pending 3: the failed scan and the two after it stay.
    EXPECT_EQ(x.run("desktop_retry_attendance"),
              retry_answer(0, "Reader connections are temporarily unavailable.", 3, 2));
    EXPECT_EQ(x.stored(kOwner), std::vector<Pending>(queue.begin() + 2, queue.end()));
    ASSERT_EQ(script.bodies.size(), 3u);
    // The failed upload was still the scan's canonical event text.
    EXPECT_EQ(script.bodies[2], *core::canonical_attendance_event(queue[2].event));
}

TEST(RetryAttendance, ChangeDuringAnUploadRejectsAndKeepsThatScan) {
    struct Case {
        std::string name;
        std::function<void(AttendanceFixture&)> change;
        std::string expected;
    };
    // Changing the cookie value signs the session out, adding members:read changes the
    // permissions, and moving the workspace generation gives kGenerationMoved.
    const Case cases[] = {
        {"signed out",
         [](AttendanceFixture& x) { x.workspace.set_session_cookie_value("another"); },
         "error:Sign in again to continue."},
        {"permissions changed",
         [](AttendanceFixture& x) {
             x.workspace.serve_session(
                 session_json("owner", {"attendance:write", "organization:write", "members:read"}));
         },
         kSessionChanged},
        {"generation moved",
         [](AttendanceFixture& x) { x.f.desktop->workspace_generation->fetch_add(1); },
         kGenerationMoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceFixture x;
        const std::vector<Pending> queue = {x.scan(30), x.scan(20), x.scan(10)};
        x.store(kOwner, queue);
        UploadScript script;
        script.change_at = 2;
        // The change runs inside the second upload, after its number is taken and before it is
        // answered.
        script.during = [&] { c.change(x); };
        serve_uploads(x, script);

        EXPECT_EQ(x.run("desktop_retry_attendance"), c.expected);
        // The second was recorded by the workspace, yet stays queued with the third.
        EXPECT_EQ(script.claims.size(), 2u);
        // The run stops at the change with no third upload, and the queue keeps its order from the
        // second scan on.
        EXPECT_EQ(x.stored(kOwner), std::vector<Pending>(queue.begin() + 1, queue.end()));
    }
}

}  // namespace
}  // namespace bv::commands
