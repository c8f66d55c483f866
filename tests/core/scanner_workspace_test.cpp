// The scanner calls against the fake workspace: the record fetch, pairing and the signed upload,
// whose token the fake verifies with OpenSSL on its own.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/scanner.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/fake_workspace.hpp"
#include "records/json_value.hpp"
#include "util/base64.hpp"

namespace bv::core {
namespace {

using nlohmann::json;
using records::Pending;
using records::Session;
using test::FakeCredentialStore;
using test::FakeReply;
using test::FakeWorkspace;
using test::RecordedRequest;
using test::UploadClaims;

// Dereferences the parse result without checking it, so every literal passed here has to be a
// well-formed UUID.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

// kOtherBranch is listed before kBranch in the session's branch_ids (see signed_in), so the branch
// checks below pass only if the whole list is searched, not just its first entry.
const Uuid kOrg = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kOtherBranch = id("9a7b3c1d-5e6f-4a8b-9c0d-1e2f3a4b5c6d");

// User-facing messages that the tests compare word for word with the error text the client
// returns; any change of wording in the client must be mirrored here.
const std::string kNotActive = "Choose an active hardware reader belonging to this gym and branch.";
const std::string kNoBranch = "Your staff account does not have access to this reader's branch.";
const std::string kPairFirst = "Pair this desktop with the attendance reader first.";
const std::string kBadCode = "Enter the unexpired pairing code from Reader connections.";
const std::string kNotPairable = "This reader is not available for pairing.";

// An owner session allowed on both branches; session and actor ids are fresh random UUIDs on each
// call, so no test depends on their values.
Session signed_in() {
    Session s;
    s.contract_version = 1;
    s.session_id = uuid_v4();
    s.organization.id = kOrg;
    s.actor.id = uuid_v4();
    s.actor.role = "owner";
    s.actor.status = "active";
    s.actor.permissions = {"attendance:write", "organization:write"};
    s.actor.branch_ids = {kOtherBranch, kBranch};
    return s;
}

std::string record_path() {
    return scanner_record_path(kDevice);
}

// gtest builds a new fixture for each TEST_F, so every test starts with an empty fake workspace,
// an empty credential store and a fresh session.
class ScannerWorkspaceTest : public ::testing::Test {
  protected:
    FakeWorkspace fake;
    FakeCredentialStore store;
    Session session = signed_in();
};

// -------------------------------------------------------------------------------------------
// Scanner record.

TEST_F(ScannerWorkspaceTest, RecordChecks) {
    // The record's id is matched against the lowercase to_string form, so an otherwise valid
    // record whose id is upper-cased is rejected (the "id in upper case" case).
    const std::string device = kDevice.to_string();
    const std::string branch = kBranch.to_string();
    std::string upper_device = device;
    for (char& c : upper_device)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        json answer;
        std::string expected;
    };
    // "ok" is a sentinel for expected success, in which case the fetched record must equal the
    // served JSON unchanged. The cases show that missing state and mode are accepted, only the
    // exact lowercase "revoked" is refused ("Revoked" passes), mode "simulation" is refused, and a
    // non-object answer is refused.
    const std::vector<Case> cases = {
        {"active hardware",
         {{"id", device},
          {"branchId", branch},
          {"state", "paired"},
          {"mode", "hardware"},
          {"kind", "multi"}},
         "ok"},
        {"no state and no mode", {{"id", device}, {"branchId", branch}}, "ok"},
        {"state compared exactly",
         {{"id", device}, {"branchId", branch}, {"state", "Revoked"}},
         "ok"},
        {"id in upper case", {{"id", upper_device}, {"branchId", branch}}, kNotActive},
        {"other branch", {{"id", device}, {"branchId", kOtherBranch.to_string()}}, kNotActive},
        {"no branch", {{"id", device}}, kNotActive},
        {"revoked", {{"id", device}, {"branchId", branch}, {"state", "revoked"}}, kNotActive},
        {"simulation", {{"id", device}, {"branchId", branch}, {"mode", "simulation"}}, kNotActive},
        {"not an object", json::array({device, branch}), kNotActive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures c by reference. This holds only because fetch_scanner_record runs
        // the request within the same loop iteration.
        fake.protected_route("GET", record_path(), [&](const RecordedRequest&) {
            return FakeReply::json(200, c.answer);
        });
        // kBranch is the branch the caller asks for; a record whose branchId differs or is missing
        // fails with kNotActive.
        auto record = fetch_scanner_record(fake.client(), session, fake.session_cookie_header(),
                                           kDevice, kBranch);
        if (c.expected == "ok") {
            ASSERT_TRUE(record) << record.error();
            EXPECT_EQ(*record, c.answer);
        } else {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error(), c.expected);
        }
    }
}

// The first call asks for a random branch absent from the session's branch_ids, so the check
// happens locally and the fake sees no request at all.
TEST_F(ScannerWorkspaceTest, RecordFetchFailures) {
    // A branch the staff account may not use: nothing is sent.
    auto refused = fetch_scanner_record(fake.client(), session, fake.session_cookie_header(),
                                        kDevice, uuid_v4());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNoBranch);
    EXPECT_TRUE(fake.requests().empty());

    // The workspace's refusal is passed on as the client words it.
    fake.route("GET", record_path(), FakeReply::json(404, {{"error", "not_found"}}));
    auto gone = fetch_scanner_record(fake.client(), session, fake.session_cookie_header(), kDevice,
                                     kBranch);
    ASSERT_FALSE(gone);
    // A 404 from the workspace surfaces as the client's own fixed sentence, not the "not_found"
    // code from the body.
    EXPECT_EQ(gone.error(), "This reader or workspace is no longer available.");
    ASSERT_EQ(fake.requests().size(), 1u);
    // The record fetch authenticates with the session cookie alone; contrast pairing and uploads,
    // which send no cookie.
    EXPECT_TRUE(fake.carries_session(fake.requests()[0]));
    EXPECT_FALSE(fake.requests()[0].header("Authorization"));
}

// -------------------------------------------------------------------------------------------
// Pairing.

json record_in(std::string state) {
    // An empty state omits the "state" field entirely, giving the "no state" case in
    // PairingByState.
    json r = {{"id", kDevice.to_string()}, {"branchId", kBranch.to_string()}};
    if (!state.empty())
        r["state"] = state;
    return r;
}

TEST_F(ScannerWorkspaceTest, PairingSendsTheCodeAsTypedAndTheKey) {
    // The fake is told to expect the code with its surrounding spaces and tab, so pairing succeeds
    // only if the client does not trim what was typed.
    fake.serve_pairing(kOrg, kDevice, "  ABC-123\t");
    auto paired =
        pair_scanner(fake.client(), store, record_in("pairing"), session, kDevice, "  ABC-123\t");
    ASSERT_TRUE(paired) << paired.error();

    auto key = load_reader_key(store, kOrg, kDevice, false);
    ASSERT_TRUE(key);
    const auto sent = fake.requests_to(scanner_pair_path(kOrg, kDevice));
    ASSERT_EQ(sent.size(), 1u);
    // The body must match byte for byte: pairingCode before publicKey, and the raw string's
    // backslash-t is the JSON escape of the typed tab character.
    EXPECT_EQ(sent[0].body, R"({"pairingCode":"  ABC-123\t","publicKey":")" +
                                *encode_reader_public_key(*key) + R"("})");
    // Pairing carries neither a cookie nor an Authorization header, unlike the record fetch.
    EXPECT_FALSE(sent[0].header("Cookie"));
    EXPECT_FALSE(sent[0].header("Authorization"));
}

TEST_F(ScannerWorkspaceTest, PairingCodeRules) {
    // One space, 126 letters and one space make 128 bytes. The length limit therefore counts the
    // surrounding whitespace, and one more byte (129) is refused.
    const std::string at_limit = " " + std::string(126, 'c') + " ";
    struct Case {
        std::string name;
        std::string code;
        bool sent;
    };
    // The whitespace check is Unicode-aware: a code made only of no-break, ideographic and
    // line-separator spaces is refused as blank, while one letter between ideographic spaces is
    // sent.
    const std::vector<Case> cases = {
        {"128 bytes with its spaces", at_limit, true},
        {"129 bytes", at_limit + "c", false},
        {"empty", "", false},
        {"spaces and tabs", " \t  \t", false},
        {"no-break and ideographic spaces", "\u00a0\u3000\u2028", false},
        {"a letter between wide spaces", "\u3000x\u3000", true},
    };
    std::string first_key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case keeps the request count tied to that case alone, since the fixture's
        // fake persists through the loop.
        fake.clear_requests();
        fake.serve_pairing(kOrg, kDevice, c.code);
        auto paired =
            pair_scanner(fake.client(), store, record_in("pairing"), session, kDevice, c.code);
        EXPECT_EQ(paired ? "ok" : paired.error(), c.sent ? "ok" : kBadCode);
        EXPECT_EQ(fake.requests().size(), c.sent ? 1u : 0u);
        // The key was made at the first attempt, before any code was looked at, and every
        // later attempt reuses it.
        const auto stored = store.secret(reader_key_account(kOrg, kDevice));
        ASSERT_TRUE(stored);
        if (first_key.empty())
            first_key = *stored;
        // Compared without printing: the stored text is a secret.
        EXPECT_TRUE(*stored == first_key) << "the stored reader key changed";
    }
    // Six attempts, one store write: the key is generated once on the first attempt and reused
    // even by attempts whose code is refused.
    EXPECT_EQ(store.writes(), 1);
}

TEST_F(ScannerWorkspaceTest, PairingByState) {
    struct Case {
        std::string name;
        std::string state;
        bool key_stored;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"paired with its key", "paired", true, "ok"},
        {"paired without a key", "paired", false, kPairFirst},
        {"no state", "", true, kNotPairable},
        {"revoked", "revoked", true, kNotPairable},
        {"state in capitals", "Pairing", false, kNotPairable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case makes writes() count from zero, proving that no case generates a
        // key.
        FakeCredentialStore keys;
        if (c.key_stored)
            keys.set(reader_key_account(kOrg, kDevice), base64_encode(Bytes(32, 7)));
        fake.clear_requests();
        // The code passed is empty, yet "paired with its key" still succeeds and nothing is sent.
        // The record's state is therefore decided before any code check: "paired" needs a stored
        // key, and only the exact lowercase "pairing" proceeds further.
        auto paired = pair_scanner(fake.client(), keys, record_in(c.state), session, kDevice, "");
        EXPECT_EQ(paired ? "ok" : paired.error(), c.expected);
        EXPECT_TRUE(fake.requests().empty());
        EXPECT_EQ(keys.writes(), 0);
    }
}

TEST_F(ScannerWorkspaceTest, PairingAnswers) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string expected;
    };
    // Any 2xx JSON answer counts as success, even 201 with unrelated content, while a 204 with an
    // empty text body is an unexpected response. A 422 maps to the generic scan-refusal sentence.
    const std::vector<Case> cases = {
        {"empty object", FakeReply::json(200, json::object()), "ok"},
        {"other JSON content", FakeReply::json(201, {{"paired", true}}), "ok"},
        {"no content", FakeReply::text(204, ""), "The workspace returned an unexpected response."},
        {"wrong code", FakeReply::json(422, {{"error", "pairing_code"}}),
         "This scan could not be accepted. Check the reader's enrollment links and attendance "
         "rules."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's store is shared across cases, so the key made in the first case is reused
        // by the later ones.
        fake.route("POST", scanner_pair_path(kOrg, kDevice), c.reply);
        auto paired =
            pair_scanner(fake.client(), store, record_in("pairing"), session, kDevice, "123456");
        EXPECT_EQ(paired ? "ok" : paired.error(), c.expected);
    }

    // A store that cannot be reached stops the pairing before anything is sent.
    fake.clear_requests();
    FakeCredentialStore unreachable;
    // Reads from this store report unavailable, and pair_scanner stops at the key lookup without
    // sending.
    unreachable.force_read(CredentialStatus::unavailable);
    auto paired =
        pair_scanner(fake.client(), unreachable, record_in("pairing"), session, kDevice, "123456");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(), "The reader key store is unavailable.");
    EXPECT_TRUE(fake.requests().empty());
}

// -------------------------------------------------------------------------------------------
// Signed upload.

Pending queued_scan(const test::FakeClock& clock) {
    Pending p;
    p.device = kDevice;
    p.branch = kBranch;
    p.event.event_id = uuid_v4();
    p.event.member_reference = "secugen-0af3";
    p.event.subject_type = records::SubjectType::staff;
    p.event.action = records::AttendanceAction::check_out;
    // The scan is dated 60,000 ms, i.e. one minute, before the fake clock, which keeps it inside
    // the replay window used by the upload tests.
    p.event.occurred_at = format_rfc3339_millis(clock.unix_millis() - 60'000);
    p.event.method = "fingerprint";
    p.event.outcome = "matched";
    return p;
}

class UploadTest : public ScannerWorkspaceTest {
  protected:
    // Pairing first puts the reader key in store, which every upload needs; otherwise
    // submit_attendance_event fails with kPairFirst.
    void SetUp() override {
        fake.set_clock(clock);
        fake.serve_pairing(kOrg, kDevice, "123456");
        ASSERT_TRUE(
            pair_scanner(fake.client(), store, record_in("pairing"), session, kDevice, "123456"));
        fake.serve_uploads(kOrg, kDevice, [this](const RecordedRequest& r, const UploadClaims& c) {
            std::lock_guard lock(mutex);
            claims.push_back(c);
            // The receipt echoes the eventId of the body that was sent, so the client's receipt
            // check passes; the "receipt of another event" case shows the failure when it does
            // not.
            auto event = records::parse_json_value(r.body);
            return FakeReply::json(200, {{"eventId", (*event)["eventId"]},
                                         {"status", "recorded"},
                                         {"attendanceId", uuid_v4().to_string()},
                                         {"subjectType", "staff"},
                                         {"duplicate", false}});
        });
        // Drops the pairing request so each test counts only its upload requests.
        fake.clear_requests();
    }

    // 1'765'000'000'250 ms; the first token's iat of 1'765'000'000 shows the 250 ms are truncated
    // to whole seconds.
    test::FakeClock clock{1'765'000'000'250};
    std::mutex mutex;
    std::vector<UploadClaims> claims;
};

TEST_F(UploadTest, VerifiedTokenOverTheExactCanonicalBytes) {
    const Pending scan = queued_scan(clock);
    auto first = submit_attendance_event(fake.client(), store, session, scan, clock);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->event_id, scan.event.event_id);
    EXPECT_EQ(first->status, records::ReceiptStatus::recorded);
    // Advancing 3 s makes the second token's iat 1'765'000'003 while the body stays the same.
    clock.advance(std::chrono::seconds(3));
    auto second = submit_attendance_event(fake.client(), store, session, scan, clock);
    ASSERT_TRUE(second) << second.error();

    // The fake's verifier passed both: signature under the paired key, the fixed header, the
    // claims in name order, the path, "bodySha256" of the bytes it received.
    const auto sent = fake.requests_to(scanner_events_path(kOrg, kDevice));
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(claims.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Both sends carry the canonical form of the same event, so their body hashes match while
        // each token gets its own jti.
        EXPECT_EQ(sent[i].body, *canonical_attendance_event(scan.event));
        EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
        EXPECT_FALSE(sent[i].header("Cookie"));
        // Each token expires 45 seconds after it is issued.
        EXPECT_EQ(claims[i].exp, claims[i].iat + 45);
        EXPECT_EQ(claims[i].org, kOrg.to_string());
        EXPECT_EQ(claims[i].sub, kDevice.to_string());
    }
    EXPECT_EQ(claims[0].iat, 1'765'000'000);
    EXPECT_EQ(claims[1].iat, 1'765'000'003);
    EXPECT_NE(claims[0].jti, claims[1].jti);
    EXPECT_EQ(claims[0].body_sha256, claims[1].body_sha256);
}

TEST_F(UploadTest, RefusedBeforeSendingOrByTheAnswer) {
    struct Case {
        std::string name;
        // A plain function pointer; the captureless lambdas below convert to it, and each one
        // edits the per-case copies.
        void (*change)(Pending&, Session&, FakeWorkspace&);
        std::string expected;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"branch not allowed",
         [](Pending&, Session& s, FakeWorkspace&) { s.actor.branch_ids = {}; }, kNoBranch, false},
        {"reader never paired", [](Pending& p, Session&, FakeWorkspace&) { p.device = uuid_v4(); },
         kPairFirst, false},
        {"older than the window",
         [](Pending& p, Session&, FakeWorkspace&) {
             // A fixed timestamp that the client judges outside the replay window against the fake
             // clock, so it is refused without sending.
             p.event.occurred_at = "2025-12-05T17:46:39.000Z";
         },
         "This scan is outside the attendance replay window. Review it manually.", false},
        {"member check-out",
         [](Pending& p, Session&, FakeWorkspace&) {
             // A staff check-out is accepted (see queued_scan), but the same action for a member
             // is refused locally as invalid.
             p.event.subject_type = records::SubjectType::member;
         },
         "Invalid attendance event.", false},
        {"refused by the workspace",
         [](Pending&, Session&, FakeWorkspace& f) {
             f.route("POST", scanner_events_path(kOrg, kDevice),
                     FakeReply::json(422, {{"error", "rules"}}));
         },
         "This scan could not be accepted. Check the reader's enrollment links and attendance "
         "rules.",
         true},
        {"receipt of another event",
         [](Pending&, Session&, FakeWorkspace& f) {
             // The workspace answers 200 for a different eventId. This is refused only after
             // sending, so the case expects one request.
             f.route(
                 "POST", scanner_events_path(kOrg, kDevice),
                 FakeReply::json(200, {{"eventId", uuid_v4().to_string()}, {"status", "denied"}}));
         },
         "The attendance confirmation could not be verified.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        Pending scan = queued_scan(clock);
        // Each case mutates a copy, leaving the fixture's session intact for the next case.
        Session s = session;
        c.change(scan, s, fake);
        auto receipt = submit_attendance_event(fake.client(), store, s, scan, clock);
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), c.expected);
        EXPECT_EQ(fake.requests().size(), c.sent ? 1u : 0u);
    }
}

}  // namespace
}  // namespace bv::core
