// Reader keys against the credential store, the event rules, the canonical text and hash, the
// upload token, and the upload receipt. Nothing here talks to a peer.
#include "core/scanner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/fake_credential_store.hpp"
#include "records/attendance.hpp"
#include "records/json_value.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/rfc3339.hpp"

namespace bv::core {
namespace {

using records::AttendanceAction;
using records::AttendanceEvent;
using records::Pending;
using records::SubjectType;
using test::FakeCredentialStore;

// RFC 8032, section 7.1, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The expected public key and the signature of the empty message for the key built from kSeedHex.
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
    "f9b46bd25bf5f0595bbe24655141438e7a100b";
// The "stored key read" case expects kSeedText to load as that same key. kPublicKeyText is the
// expected output of encode_reader_public_key.
const std::string kSeedText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPublicKeyText = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Kept as text so they can be spliced into expected strings as well as parsed.
const std::string kOrg = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kDevice = "0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kEventId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Uuid id(const std::string& text) {
    return *parse_uuid(text);
}

// Two hex digits per byte, parsed with stoi in base 16. Every input here is a fixed constant of
// even length.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

ReaderKey vector_key() {
    // Dereferences the result unchecked; the seed is a fixed 32-byte constant.
    return *reader_key_from_seed(from_hex(kSeedHex));
}

Instant at(const std::string& rfc3339) {
    return *parse_rfc3339(rfc3339);
}

// A member check-in by fingerprint with a matched outcome. Every rule case starts from it, and the
// golden canonical text is written for it.
AttendanceEvent sample_event() {
    AttendanceEvent e;
    e.event_id = id(kEventId);
    e.member_reference = "wbf-00ab12";
    e.subject_type = SubjectType::member;
    e.action = AttendanceAction::check_in;
    e.occurred_at = "2025-12-06T05:46:40.000Z";
    e.method = "fingerprint";
    e.outcome = "matched";
    return e;
}

// Maps success to "ok", so a failed EXPECT_EQ prints the sentence that was actually returned.
std::string describe(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

// -------------------------------------------------------------------------------------------
// Reader keys.

TEST(ReaderKey, Rfc8032VectorKeySignatureAndPublicKeyText) {
    // Ed25519 signing is deterministic, so an exact comparison with a fixed signature is possible.
    const ReaderKey key = vector_key();
    EXPECT_EQ(hex_lower(key.public_key), kPublicHex);

    auto signature = sign_with_reader_key(key, {});
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex_lower(*signature), kEmptySignatureHex);

    auto text = encode_reader_public_key(key);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kPublicKeyText);
    // The public key text is 60 characters long.
    EXPECT_EQ(text->size(), 60u);
}

TEST(ReaderKey, AccountNamesOrganizationAndDevice) {
    // The account name is "reader:", then the organization id, a colon and the device id.
    EXPECT_EQ(reader_key_account(id(kOrg), id(kDevice)), "reader:" + kOrg + ":" + kDevice);
}

struct LoadCase {
    std::string name;
    // nullopt means no secret is stored; forced_read and forced_write override the fake store's
    // answers.
    std::optional<std::string> stored;  // secret text under the reader's account
    std::optional<CredentialStatus> forced_read;
    std::optional<CredentialWrite> forced_write;
    // Asks load_reader_key to create and store a key when none exists.
    bool create;
    std::string expected;  // "vector", "new" or a sentence
};

TEST(ReaderKey, LoadFollowsEveryStoreAnswer) {
    const std::string unavailable = "The reader key store is unavailable.";
    const std::string unverified = "The reader key could not be verified.";
    const std::string pair_first = "Pair this desktop with the attendance reader first.";
    const std::string unlock = "Unlock the operating-system credential store before pairing.";
    // A valid stored key is reused even when creating. Malformed stored text (43 characters,
    // non-zero unused bits, 31 or 33 bytes) cannot be verified and is never replaced. A locked
    // store asks to pair first even when creating; an unavailable store reports the store as
    // unavailable.
    const std::vector<LoadCase> cases = {
        {"stored key read", kSeedText, {}, {}, false, "vector"},
        {"stored key reused when creating", kSeedText, {}, {}, true, "vector"},
        {"43 characters without padding", kSeedText.substr(0, 43), {}, {}, true, unverified},
        {"non-zero unused bits",
         "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2B=",
         {},
         {},
         true,
         unverified},
        {"31 bytes", base64_encode(Bytes(31, 1)), {}, {}, true, unverified},
        {"33 bytes", base64_encode(Bytes(33, 1)), {}, {}, true, unverified},
        {"none, no creation", {}, {}, {}, false, pair_first},
        {"none, created", {}, {}, {}, true, "new"},
        {"none, store refuses the write", {}, {}, CredentialWrite::failed, true, unlock},
        {"store unavailable, creating", {}, CredentialStatus::unavailable, {}, true, unavailable},
        {"store unavailable, reading", {}, CredentialStatus::unavailable, {}, false, unavailable},
        {"store locked, creating", {}, CredentialStatus::refused, {}, true, pair_first},
        {"store locked, reading", {}, CredentialStatus::refused, {}, false, pair_first},
    };
    const std::string account = reader_key_account(id(kOrg), id(kDevice));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentialStore store;
        if (c.stored)
            store.set(account, *c.stored);
        store.force_read(c.forced_read);
        store.force_write(c.forced_write);

        auto key = load_reader_key(store, id(kOrg), id(kDevice), c.create);
        if (c.expected == "vector") {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(hex_lower(key->public_key), kPublicHex);
            // Zero writes: an existing key is read, never written again.
            EXPECT_EQ(store.writes(), 0);
        } else if (c.expected == "new") {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(store.writes(), 1);
            const auto text = store.secret(account);
            ASSERT_TRUE(text);
            // 44 characters, the same length as kSeedText.
            EXPECT_EQ(text->size(), 44u);
            // Reading without create must return the key just stored.
            auto reread = load_reader_key(store, id(kOrg), id(kDevice), false);
            ASSERT_TRUE(reread);
            EXPECT_EQ(reread->public_key, key->public_key);
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), c.expected);
            // Whatever failed, nothing was made over what may exist.
            if (c.forced_write != CredentialWrite::failed) {
                EXPECT_EQ(store.writes(), 0);
            }
            // Only the refused-write case attempted a write. In every failure the stored secret,
            // malformed or absent, is left as it was.
            EXPECT_EQ(store.secret(account), c.stored);
        }
    }
}

TEST(ReaderKey, EachNewKeyIsFresh) {
    FakeCredentialStore store;
    auto a = load_reader_key(store, id(kOrg), id(kDevice), true);
    // A different device makes a different account, which gets its own random key.
    auto b = load_reader_key(store, id(kOrg), uuid_v4(), true);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->public_key, b->public_key);
}

// -------------------------------------------------------------------------------------------
// Event rules.

struct RuleCase {
    std::string name;
    void (*change)(AttendanceEvent&);
    std::string expected;
};

TEST(AttendanceRules, EachRuleAndTheWindowEdges) {
    const std::string invalid = "Invalid attendance event.";
    const std::string bad_time = "Invalid attendance time.";
    const std::string window =
        "This scan is outside the attendance replay window. Review it manually.";
    // The window accepts occurred_at from 12 hours before now to 2 minutes after now, both edges
    // included, measured to the millisecond.
    const Instant now = at("2025-12-06T08:00:00.000Z");
    // Reference, method, outcome and action rules each fail as an invalid event, while an
    // unreadable time fails as an invalid time. Members may only check in; staff may also check
    // out.
    const std::vector<RuleCase> cases = {
        {"sample", [](AttendanceEvent&) {}, "ok"},
        {"64-character reference",
         [](AttendanceEvent& e) { e.member_reference = std::string(63, 'a') + "_"; }, "ok"},
        {"65-character reference",
         [](AttendanceEvent& e) { e.member_reference = std::string(65, 'a'); }, invalid},
        {"empty reference", [](AttendanceEvent& e) { e.member_reference.clear(); }, invalid},
        {"dot in reference", [](AttendanceEvent& e) { e.member_reference = "wbf.1"; }, invalid},
        {"space in reference", [](AttendanceEvent& e) { e.member_reference = "wbf 1"; }, invalid},
        {"non-ASCII letter in reference",
         [](AttendanceEvent& e) { e.member_reference = "wbf-\xc3\xa9"; }, invalid},
        {"capital method", [](AttendanceEvent& e) { e.method = "Fingerprint"; }, invalid},
        {"face", [](AttendanceEvent& e) { e.method = "face"; }, "ok"},
        {"outcome", [](AttendanceEvent& e) { e.outcome = "rejected"; }, invalid},
        {"member check-out", [](AttendanceEvent& e) { e.action = AttendanceAction::check_out; },
         invalid},
        {"staff check-out",
         [](AttendanceEvent& e) {
             e.subject_type = SubjectType::staff;
             e.action = AttendanceAction::check_out;
         },
         "ok"},
        {"not a time", [](AttendanceEvent& e) { e.occurred_at = "2025-12-06 08:00"; }, bad_time},
        {"no offset", [](AttendanceEvent& e) { e.occurred_at = "2025-12-06T08:00:00"; }, bad_time},
        {"first rule decides",
         [](AttendanceEvent& e) {
             e.member_reference.clear();
             e.occurred_at = "later";
         },
         invalid},
        {"exactly 12 hours ago",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-05T20:00:00.000Z"; }, "ok"},
        {"12 hours and a second ago",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-05T19:59:59.000Z"; }, window},
        {"12 hours and a millisecond ago",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-05T19:59:59.999Z"; }, window},
        {"exactly 2 minutes ahead",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-06T08:02:00.000Z"; }, "ok"},
        {"2 minutes and a second ahead",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-06T08:02:01.000Z"; }, window},
        {"10:00 at +02:00 is 08:00 UTC",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-06T10:00:00+02:00"; }, "ok"},
        {"10:02:01 at +02:00 is ahead",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-06T10:02:01+02:00"; }, window},
        {"19:59:59 at -00:00 is too old",
         [](AttendanceEvent& e) { e.occurred_at = "2025-12-05T19:59:59-00:00"; }, window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttendanceEvent e = sample_event();
        c.change(e);
        EXPECT_EQ(describe(validate_attendance_event(e, now)), c.expected);
    }
}

// -------------------------------------------------------------------------------------------
// Canonical text and hash.

TEST(CanonicalEvent, GoldenTextAndHash) {
    auto text = canonical_attendance_event(sample_event());
    ASSERT_TRUE(text);
    // Members in alphabetical key order, with no spaces.
    EXPECT_EQ(*text, R"({"action":"check_in","eventId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                     R"("memberReference":"wbf-00ab12","method":"fingerprint",)"
                     R"("occurredAt":"2025-12-06T05:46:40.000Z","outcome":"matched",)"
                     R"("subjectType":"member"})");
    auto hash = attendance_event_hash(sample_event());
    ASSERT_TRUE(hash);
    // The hash is 64 lower-case hex characters.
    EXPECT_EQ(*hash, "c4edc7b829ce86c7d0d3ddc24aa600b97c637fb986dd3e6d0f0ce0ef488e3b53");
}

TEST(CanonicalEvent, SameTextWhateverTheStoredMemberOrder) {
    // The members in another order, an upper-case id and an offset time: the values decide the
    // text, and the stored time is kept as written.
    auto read = records::read_attendance_event_text(
        R"({"outcome":"matched","occurredAt":"2025-12-06T07:46:40.000+02:00",)"
        R"("subjectType":"staff","method":"face","action":"check_out",)"
        R"("memberReference":"hik-7","eventId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
    ASSERT_TRUE(read) << read.error();
    AttendanceEvent captured = sample_event();
    captured.occurred_at = "2025-12-06T07:46:40.000+02:00";
    captured.subject_type = SubjectType::staff;
    captured.action = AttendanceAction::check_out;
    captured.method = "face";
    captured.member_reference = "hik-7";

    auto from_read = canonical_attendance_event(*read);
    auto from_capture = canonical_attendance_event(captured);
    ASSERT_TRUE(from_read && from_capture);
    EXPECT_EQ(*from_read, *from_capture);
    EXPECT_NE(from_read->find(R"("occurredAt":"2025-12-06T07:46:40.000+02:00")"),
              std::string::npos);
    EXPECT_EQ(*attendance_event_hash(*read), *attendance_event_hash(captured));
}

TEST(CanonicalEvent, EscapesAndRefusals) {
    AttendanceEvent e = sample_event();
    e.member_reference = "a\"b\\c\x01";
    auto text = canonical_attendance_event(e);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("memberReference":"a\"b\\c\u0001")"), std::string::npos);

    // Bytes the writer could not keep would make the hash name other bytes than the stored ones.
    e.member_reference = "a\xff";
    auto broken = canonical_attendance_event(e);
    // The reference is refused with the event sentence, and the hash is refused with it.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Invalid attendance event.");
    EXPECT_FALSE(attendance_event_hash(e));
}

// -------------------------------------------------------------------------------------------
// Upload token.

std::string decode_part(std::string_view part) {
    // Decodes one base64url token segment to text. A failed decode is flagged and yields an empty
    // string.
    auto bytes = base64url_decode(part);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Verified with OpenSSL directly, not through the signing code under test.
bool openssl_verifies(std::string_view signed_text, const Bytes& signature,
                      const std::string& public_hex) {
    const Bytes pub = from_hex(public_hex);
    // Ed25519 in OpenSSL takes the raw public key and a one-shot EVP_DigestVerify with no digest
    // set. The unique_ptrs free the key and the context on every path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return pkey && ctx &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_text.data()),
                            signed_text.size()) == 1;
}

TEST(UploadToken, HeaderClaimsAndSignature) {
    // 05:46:40.750: "iat" drops the fraction.
    const Instant now = at("2025-12-06T05:46:40.750Z");
    // The body is the canonical event text, and the token is a three-part JWT signed with the
    // reader key.
    auto signed_request =
        sign_attendance_request(vector_key(), id(kOrg), id(kDevice), sample_event(), now);
    ASSERT_TRUE(signed_request) << signed_request.error();
    EXPECT_EQ(signed_request->body, *canonical_attendance_event(sample_event()));

    const std::string& token = signed_request->token;
    const auto dot1 = token.find('.');
    const auto dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos);
    // Exactly two dots, so exactly three parts.
    ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos);
    EXPECT_EQ(decode_part(token.substr(0, dot1)), R"({"alg":"EdDSA","typ":"JWT"})");

    const std::string payload = decode_part(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto claims = records::parse_json_value(payload);
    ASSERT_TRUE(claims);
    const std::string jti = (*claims)["jti"].get<std::string>();
    auto parsed_jti = parse_uuid(jti);
    ASSERT_TRUE(parsed_jti);
    // The token id is in canonical lower-case form: parsing and printing it gives the same text.
    EXPECT_EQ(parsed_jti->to_string(), jti);
    // A high nibble of 4 in byte 6 marks a version 4 UUID.
    EXPECT_EQ(parsed_jti->bytes[6] >> 4, 4);
    const std::string body_hash = hex_lower(sha256(as_bytes(signed_request->body)));
    // Claims in alphabetical order. iat is 1765000000 with the fraction dropped, and exp is 45 s
    // later. The path names the organization and device, and bodySha256 is the lower-case SHA-256
    // of the body.
    EXPECT_EQ(payload, R"({"aud":"brelvanta-vkm-attendance","bodySha256":")" + body_hash +
                           R"(","exp":1765000045,"iat":1765000000,"iss":"brelvanta-scanner",)"
                           R"("jti":")" +
                           jti + R"(","method":"POST","org":")" + kOrg +
                           R"(","path":"/api/vkm/v1/bridge/scanners/)" + kOrg + "/" + kDevice +
                           R"(/events","sub":")" + kDevice + R"("})");

    auto signature = base64url_decode(token.substr(dot2 + 1));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(openssl_verifies(token.substr(0, dot2), *signature, kPublicHex));
    // One extra byte breaks verification, so the signature covers exactly header.payload.
    EXPECT_FALSE(openssl_verifies(token.substr(0, dot2) + " ", *signature, kPublicHex));

    // A second signing of the same scan: same body, new token id.
    auto again = sign_attendance_request(vector_key(), id(kOrg), id(kDevice), sample_event(), now);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, signed_request->body);
    // A fresh jti on each signing makes the tokens differ even though the body and the time are
    // equal.
    EXPECT_TRUE(again->token != signed_request->token) << "a token was reused";
}

TEST(UploadToken, RefusedEventIsNotSigned) {
    AttendanceEvent old = sample_event();
    // 12 hours and one second before now, just outside the window, so no token is produced.
    old.occurred_at = "2025-12-05T17:46:39.000Z";
    auto signed_request = sign_attendance_request(vector_key(), id(kOrg), id(kDevice), old,
                                                  at("2025-12-06T05:46:40.000Z"));
    ASSERT_FALSE(signed_request);
    EXPECT_EQ(signed_request.error(),
              "This scan is outside the attendance replay window. Review it manually.");
}

// -------------------------------------------------------------------------------------------
// Upload receipt.

TEST(ScannerReceiptCheck, EveryRequirement) {
    Pending pending;
    // The same device as the event's reader; the branch is random.
    pending.device = id(kDevice);
    pending.branch = uuid_v4();
    pending.event = sample_event();
    const std::string unverified = "The attendance confirmation could not be verified.";
    const std::string attendance = R"("attendanceId":"6fa459ea-ee8a-3ca4-894e-db77e160355e")";
    const std::string event = R"("eventId":")" + kEventId + R"(")";
    struct Case {
        std::string name;
        std::string answer;
        std::string expected;
    };
    // Recorded needs an attendance id; denied does not. A true simulation flag is refused.
    // subjectType, when present, must match the event. The eventId must match, status must be
    // present and lower-case, and members the check does not know are ignored. Every failure gives
    // the same unverified sentence.
    const std::vector<Case> cases = {
        {"recorded", "{" + event + R"(,"status":"recorded",)" + attendance + "}", "ok"},
        {"recorded without attendance id", "{" + event + R"(,"status":"recorded"})", unverified},
        {"denied without attendance id", "{" + event + R"(,"status":"denied"})", "ok"},
        {"simulation",
         "{" + event + R"(,"status":"recorded","simulation":true,)" + attendance + "}", unverified},
        {"simulation false",
         "{" + event + R"(,"status":"recorded","simulation":false,)" + attendance + "}", "ok"},
        {"same subject", "{" + event + R"(,"status":"denied","subjectType":"member"})", "ok"},
        {"other subject", "{" + event + R"(,"status":"denied","subjectType":"staff"})", unverified},
        {"other event", R"({"eventId":")" + uuid_v4().to_string() + R"(","status":"denied"})",
         unverified},
        {"undeclared member ignored", "{" + event + R"(,"status":"denied","extra":[1]})", "ok"},
        {"no status", "{" + event + "}", unverified},
        {"status in capitals", "{" + event + R"(,"status":"Denied"})", unverified},
        {"not an object", "[]", unverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = records::parse_json_value(c.answer);
        ASSERT_TRUE(answer);
        auto receipt = verify_scanner_receipt(*answer, pending);
        EXPECT_EQ(receipt ? "ok" : receipt.error(), c.expected);
    }
}

TEST(ScannerReceiptCheck, DenialSentences) {
    const std::string unmapped =
        "Attendance was not recorded. Ask the owner to link this fingerprint to the correct "
        "profile.";
    const std::string generic =
        "The server declined this attendance scan. No attendance was recorded.";
    struct Case {
        records::ReceiptStatus status;
        std::optional<std::string> reason;
        std::optional<std::string> expected;
    };
    using records::ReceiptStatus;
    // Only denied receipts get a sentence; recorded gives none whatever the reason. Reasons match
    // exactly, so a capital letter, a trailing space or a missing reason falls back to the generic
    // sentence. Both unmapped reasons share one sentence.
    const std::vector<Case> cases = {
        {ReceiptStatus::recorded, "membership_denied", std::nullopt},
        {ReceiptStatus::denied, "unmapped_staff", unmapped},
        {ReceiptStatus::denied, "unmapped_member", unmapped},
        {ReceiptStatus::denied, "membership_denied",
         "Check-in was not recorded. Review the member's active membership, payment and branch "
         "access."},
        {ReceiptStatus::denied, "staff_access_denied",
         "The staff shift was not recorded. Review this staff member's access and current "
         "shift."},
        {ReceiptStatus::denied, "attendance_cancelled",
         "This attendance record was cancelled and cannot be restored by retrying the scan."},
        {ReceiptStatus::denied, "attendance_visit_limit",
         "Check-in was not recorded because the member's visit limit has been reached."},
        {ReceiptStatus::denied, "event_predates_mapping",
         "The scan happened before this enrollment was linked. Scan again after checking the "
         "profile link."},
        {ReceiptStatus::denied, "Membership_denied", generic},
        {ReceiptStatus::denied, "membership_denied ", generic},
        {ReceiptStatus::denied, std::nullopt, generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.value_or("<none>"));
        // Built directly rather than parsed, so only status and reason reach
        // denial_reason_message.
        records::ScannerReceipt receipt;
        receipt.status = c.status;
        receipt.reason = c.reason;
        EXPECT_EQ(denial_reason_message(receipt), c.expected);
    }
}

}  // namespace
}  // namespace bv::core
