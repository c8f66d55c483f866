/*
 * Manages each reader's Ed25519 key in the operating system's credential store, checks and pairs
 * readers with the workspace, and turns a queued scan into a signed upload whose answer is
 * verified. A reader key is loaded, or during pairing created and stored, under an account built
 * from the organization and device ids, and seed bytes are wiped from temporary buffers. For
 * upload, the event is validated against the replay window, written as canonical JSON and hashed;
 * the hash goes into a compact EdDSA token signed with the key. The workspace's answer must name
 * the same event with a real, complete outcome, and denial reasons map to fixed sentences.
 */
#include "core/scanner.hpp"

#include "core/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include "core/workspace_endpoints.hpp"
#include "records/json_rules.hpp"
#include "records/json_value.hpp"
#include "records/text_rules.hpp"
#include "util/digest.hpp"
#include "util/utf8.hpp"

namespace bv::core {
namespace {

using json = nlohmann::json;
using records::AttendanceEvent;
using records::Pending;
using records::ScannerReceipt;
using records::Session;
using records::SubjectType;

// Fixed user sentences; failures here return one of these or pass on a called function's sentence
// unchanged.
constexpr std::string_view kKeyStoreUnavailable = "The reader key store is unavailable.";
constexpr std::string_view kKeyUnverified = "The reader key could not be verified.";
constexpr std::string_view kPairFirst = "Pair this desktop with the attendance reader first.";
constexpr std::string_view kUnlockStore =
    "Unlock the operating-system credential store before pairing.";
constexpr std::string_view kKeyUnavailable = "Reader key unavailable.";
constexpr std::string_view kNotActiveHardware =
    "Choose an active hardware reader belonging to this gym and branch.";
constexpr std::string_view kNotPairable = "This reader is not available for pairing.";
constexpr std::string_view kBadPairingCode =
    "Enter the unexpired pairing code from Reader connections.";
constexpr std::string_view kInvalidEvent = "Invalid attendance event.";
constexpr std::string_view kInvalidTime = "Invalid attendance time.";
constexpr std::string_view kOutsideWindow =
    "This scan is outside the attendance replay window. Review it manually.";
constexpr std::string_view kReceiptUnverified =
    "The attendance confirmation could not be verified.";
constexpr std::string_view kDeclinedGeneric =
    "The server declined this attendance scan. No attendance was recorded.";

// {"alg":"EdDSA","typ":"JWT"}, exactly these 27 bytes.
constexpr std::string_view kTokenHeader = R"({"alg":"EdDSA","typ":"JWT"})";

constexpr std::string_view kUnmapped =
    "Attendance was not recorded. Ask the owner to link this fingerprint to the correct profile.";
// Pairs a reason code found in a receipt with the sentence shown for it.
struct Denial {
    std::string_view reason;
    std::string_view sentence;
};
// Searched in order by denial_reason_message; a reason not listed falls to the generic declined
// sentence, and both unmapped reasons share one sentence.
constexpr Denial kDenials[] = {
    {"unmapped_staff", kUnmapped},
    {"unmapped_member", kUnmapped},
    {"membership_denied",
     "Check-in was not recorded. Review the member's active membership, payment and branch "
     "access."},
    {"staff_access_denied",
     "The staff shift was not recorded. Review this staff member's access and current shift."},
    {"attendance_cancelled",
     "This attendance record was cancelled and cannot be restored by retrying the scan."},
    {"attendance_visit_limit",
     "Check-in was not recorded because the member's visit limit has been reached."},
    {"event_predates_mapping",
     "The scan happened before this enrollment was linked. Scan again after checking the profile "
     "link."},
};

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// Deleters so keys and digest contexts are freed on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Builds an Ed25519 private key from the 32-byte seed; a null result on failure is left for
// callers to test.
Pkey private_pkey(const ReaderKey& key) {
    return Pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
}

// The seed bytes of a decoded secret, wiped when they go.
struct SeedBytes {
    Bytes bytes;
    // OPENSSL_cleanse is used because its clearing is not dropped by the optimizer, as a plain
    // fill before freeing could be.
    ~SeedBytes() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Clears the characters, then empties the string, so no secret text remains readable through it.
void wipe(std::string& secret) {
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// A member of a JSON object as a string; none when absent, null, of another type, or when the
// value is not an object.
std::optional<std::string_view> string_member(const json& value, std::string_view name) {
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    // The view points into `value`, so it is only valid while that JSON value lives unchanged.
    return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader keys.

ReaderKey::~ReaderKey() {
    // The seed is cleared whenever a ReaderKey is destroyed.
    OPENSSL_cleanse(seed.data(), seed.size());
}

// One credential per organization and reader pair, e.g. "reader:" then the organization id, a
// colon and the device id.
std::string reader_key_account(const Uuid& organization_id, const Uuid& device_id) {
    return "reader:" + organization_id.to_string() + ":" + device_id.to_string();
}

// Rejects a seed of any other size than the array's, then derives the public key; a derived public
// key of the wrong length also fails with the unverified sentence.
std::expected<ReaderKey, std::string> reader_key_from_seed(std::span<const std::uint8_t> seed) {
    ReaderKey key;
    if (seed.size() != key.seed.size())
        return fail(kKeyUnverified);
    std::copy(seed.begin(), seed.end(), key.seed.begin());
    Pkey pkey = private_pkey(key);
    std::size_t length = key.public_key.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key.data(), &length) != 1 ||
        length != key.public_key.size())
        return fail(kKeyUnverified);
    // Kept for signing: the key is derived from its seed once per load.
    key.signing_key = std::shared_ptr<EVP_PKEY>(pkey.release(), PkeyFree{});
    return key;
}

std::expected<ReaderKey, std::string> load_reader_key(CredentialStore& credentials,
                                                      const Uuid& organization_id,
                                                      const Uuid& device_id, bool create) {
    const std::string account = reader_key_account(organization_id, device_id);
    // The secret read here is wiped before the key is built, whether or not it decoded.
    CredentialRead read = credentials.read(account);
    switch (read.status) {
        case CredentialStatus::found: {
            SeedBytes seed;
            // A secret that does not decode leaves the bytes empty, so it fails the 32-byte test
            // below with the unverified sentence.
            if (auto decoded = base64_decode(read.secret))
                seed.bytes = std::move(*decoded);
            wipe(read.secret);
            if (seed.bytes.size() != 32)
                return fail(kKeyUnverified);
            return reader_key_from_seed(seed.bytes);
        }
        // With the Secret Service store this is the answer when the service cannot be reached
        // at all (no session bus, no service that can be started) or its search fails. A locked
        // keyring that stays locked, or an entry whose secret cannot be loaded, answers
        // `refused` and falls to the pairing sentence below; neither ever makes a new key.
        case CredentialStatus::unavailable:
            return fail(kKeyStoreUnavailable);
        case CredentialStatus::not_found:
            // Only this path makes a key: 32 bytes from the private random generator, checked by
            // deriving the key, then stored before the key is returned, so a key the store did not
            // accept is never used; every failure here gives the unlock sentence.
            if (create) {
                SeedBytes seed;
                seed.bytes.resize(32);
                if (RAND_priv_bytes(seed.bytes.data(), static_cast<int>(seed.bytes.size())) != 1)
                    return fail(kUnlockStore);
                auto key = reader_key_from_seed(seed.bytes);
                if (!key)
                    return fail(kUnlockStore);
                // The base64 copy is wiped right after the write, whatever the write answered.
                std::string text = base64_encode(seed.bytes);
                const CredentialWrite written = credentials.write(account, text);
                wipe(text);
                if (written != CredentialWrite::ok)
                    return fail(kUnlockStore);
                return key;
            }
            return fail(kPairFirst);
        // A refused read breaks out to the same pairing sentence as a missing key without
        // `create`.
        case CredentialStatus::refused:
            break;
    }
    return fail(kPairFirst);
}

// Rebuilds a public-only key from the raw bytes and returns its DER SubjectPublicKeyInfo encoding
// in base64.
std::expected<std::string, std::string> encode_reader_public_key(const ReaderKey& key) {
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(),
                                          key.public_key.size()));
    if (!pkey)
        return fail(kKeyUnavailable);
    // Encoded into a buffer of our own: the library's allocating form is freed through a macro
    // that would put this file's build path into the program.
    const int length = i2d_PUBKEY(pkey.get(), nullptr);
    if (length <= 0)
        return fail(kKeyUnavailable);
    Bytes der(static_cast<std::size_t>(length));
    // i2d_PUBKEY advances the pointer it is given, so a copy is passed and `der` keeps its start.
    unsigned char* out = der.data();
    if (i2d_PUBKEY(pkey.get(), &out) != length)
        return fail(kKeyUnavailable);
    return base64_encode(der);
}

std::expected<Bytes, std::string> sign_with_reader_key(const ReaderKey& key,
                                                       std::span<const std::uint8_t> message) {
    // A key made by hand, not by reader_key_from_seed, is derived here.
    std::shared_ptr<EVP_PKEY> pkey = key.signing_key;
    if (!pkey)
        pkey = std::shared_ptr<EVP_PKEY>(private_pkey(key).release(), PkeyFree{});
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the whole message in one call, so no digest is named; any signature length
    // other than 64 fails.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return fail(kKeyUnavailable);
    Bytes signature(64);
    std::size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != 64)
        return fail(kKeyUnavailable);
    return signature;
}

// ---------------------------------------------------------------------------------------------
// Scanner registration calls.

std::expected<json, std::string> fetch_scanner_record(
    const std::shared_ptr<const WorkspaceClient>& client, const Session& session,
    std::string_view cookie, const Uuid& device_id, const Uuid& branch_id) {
    // Branch access is checked first, so a denied branch sends no request.
    if (auto allowed = require_branch_access(session, branch_id); !allowed)
        return std::unexpected(std::move(allowed.error()));

    WorkspaceRequest request;
    request.client = client;
    request.method = "GET";
    request.path = scanner_record_path(device_id);
    request.cookie = std::string(cookie);
    auto answer = send_workspace_request(std::move(request));
    if (!answer)
        return answer;

    // Comparing an empty optional with a string is false, so a missing or non-string "id" or
    // "branchId" fails the check.
    const std::string device = device_id.to_string();
    const std::string branch = branch_id.to_string();
    // An absent or non-string "state" or "mode" equals no text, so it passes here.
    if (string_member(*answer, "id") != device || string_member(*answer, "branchId") != branch ||
        string_member(*answer, "state") == "revoked" ||
        string_member(*answer, "mode") == "simulation")
        return fail(kNotActiveHardware);
    return answer;
}

std::expected<void, std::string> pair_scanner(const std::shared_ptr<const WorkspaceClient>& client,
                                              CredentialStore& credentials, const json& record,
                                              const Session& session, const Uuid& device_id,
                                              std::string_view code) {
    // Only "pairing" and "paired" records go on; a missing state equals neither.
    const auto state = string_member(record, "state");
    const bool pairing = state == "pairing";
    if (!pairing && state != "paired")
        return fail(kNotPairable);

    const Uuid& organization_id = session.organization.id;
    // The key is made (and stored) before the code is looked at: a refused code leaves it in
    // place, and the next attempt reuses it.
    auto key = load_reader_key(credentials, organization_id, device_id, pairing);
    if (!key)
        return std::unexpected(std::move(key.error()));
    // An already paired reader only needs its stored key to exist; the code is ignored and nothing
    // is sent.
    if (!pairing)
        return {};

    // The length limit applies to the raw text; a blank code of any length is refused.
    if (code.size() > kPairingCodeMax || records::is_blank(code))
        return fail(kBadPairingCode);
    auto public_key = encode_reader_public_key(*key);
    if (!public_key)
        return std::unexpected(std::move(public_key.error()));

    // The JSON value writes its members in name order, which is the order the workspace reads:
    // "pairingCode" then "publicKey". The code goes as typed, untrimmed.
    json body = json::object();
    body["pairingCode"] = std::string(code);
    body["publicKey"] = std::move(*public_key);

    WorkspaceRequest request;
    request.client = client;
    request.method = "POST";
    request.path = scanner_pair_path(organization_id, device_id);
    request.body = std::move(body);
    auto answer = send_workspace_request(std::move(request));
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Event rules, canonical text, signing.

Instant instant_from_unix_millis(std::int64_t unix_millis) {
    // Division truncates toward zero, so -1500 ms gives -1 s and -500 ms; the fix-up makes it -2 s
    // and 500 ms, 500,000,000 ns, keeping nanos in 0..999,999,999.
    std::int64_t seconds = unix_millis / 1000;
    std::int64_t millis = unix_millis % 1000;
    if (millis < 0) {
        seconds -= 1;
        millis += 1000;
    }
    return Instant{seconds, static_cast<std::uint32_t>(millis * 1'000'000)};
}

std::expected<void, std::string> validate_attendance_event(const AttendanceEvent& event,
                                                           Instant now) {
    // Checks run in order, reference, method, outcome, member action, then time; the first
    // failure's sentence is returned.
    if (!records::valid_reference(event.member_reference))
        return fail(kInvalidEvent);
    if (event.method != "face" && event.method != "fingerprint")
        return fail(kInvalidEvent);
    if (event.outcome != "matched")
        return fail(kInvalidEvent);
    // Only members are limited to check-in here; other subject types may carry any action.
    if (event.subject_type == SubjectType::member &&
        event.action != records::AttendanceAction::check_in)
        return fail(kInvalidEvent);

    const auto occurred = parse_rfc3339(event.occurred_at);
    if (!occurred)
        return fail(kInvalidTime);
    // Both bounds are inclusive around `now`: an event exactly at the earliest instant passes, one
    // nanosecond earlier fails.
    const Instant earliest{now.seconds - kReplayWindowPastSeconds, now.nanos};
    const Instant latest{now.seconds + kReplayWindowFutureSeconds, now.nanos};
    if (*occurred < earliest || *occurred > latest)
        return fail(kOutsideWindow);
    return {};
}

std::expected<std::string, std::string> canonical_attendance_event(const AttendanceEvent& event) {
    // The writer would replace ill-formed UTF-8 and so hash other bytes than the stored ones.
    for (std::string_view text :
         {std::string_view(event.member_reference), std::string_view(event.occurred_at),
          std::string_view(event.method), std::string_view(event.outcome)}) {
        if (!is_valid_utf8(text))
            return fail(kInvalidEvent);
    }
    // The same text feeds attendance_event_hash and the signed request body.
    return records::write_json_value(records::attendance_event_to_value(event));
}

std::expected<std::string, std::string> attendance_event_hash(const AttendanceEvent& event) {
    auto text = canonical_attendance_event(event);
    if (!text)
        return text;
    // SHA-256 of those exact bytes in lower-case hex, the form the reconciliation receipt's hash
    // must match.
    return hex_lower(sha256(as_bytes(*text)));
}

std::expected<SignedAttendanceRequest, std::string> sign_attendance_request(
    const ReaderKey& key, const Uuid& organization_id, const Uuid& device_id,
    const AttendanceEvent& event, Instant now) {
    if (auto valid = validate_attendance_event(event, now); !valid)
        return std::unexpected(std::move(valid.error()));
    auto body = canonical_attendance_event(event);
    if (!body)
        return std::unexpected(std::move(body.error()));

    // `iat` is the whole seconds of the same `now` the replay window used; `exp` adds the token
    // lifetime.
    const std::int64_t issued_at = now.seconds;
    json claims = json::object();
    claims["aud"] = std::string(kAttendanceTokenAudience);
    // The body's hash goes into the signed claims, tying the token to the exact canonical text
    // sent.
    claims["bodySha256"] = hex_lower(sha256(as_bytes(*body)));
    claims["exp"] = issued_at + kAttendanceTokenTtl;
    claims["iat"] = issued_at;
    claims["iss"] = std::string(kAttendanceTokenIssuer);
    // A fresh random id per signing, so two signings of one event give different tokens.
    claims["jti"] = uuid_v4().to_string();
    claims["method"] = "POST";
    claims["org"] = organization_id.to_string();
    // The claimed method and path name the one endpoint this token is sent to.
    claims["path"] = scanner_events_path(organization_id, device_id);
    claims["sub"] = device_id.to_string();

    // Signing input is base64url(header) "." base64url(claims); the token then appends "." and the
    // base64url signature, the three-part compact form.
    std::string signing_input = base64url_encode(as_bytes(kTokenHeader));
    signing_input += '.';
    signing_input += base64url_encode(as_bytes(records::write_json_value(claims)));
    auto signature = sign_with_reader_key(key, as_bytes(signing_input));
    if (!signature)
        return std::unexpected(std::move(signature.error()));

    SignedAttendanceRequest signed_request;
    signed_request.token = std::move(signing_input) + "." + base64url_encode(*signature);
    signed_request.body = std::move(*body);
    return signed_request;
}

// ---------------------------------------------------------------------------------------------
// Upload and receipts.

std::expected<ScannerReceipt, std::string> submit_attendance_event(
    const std::shared_ptr<const WorkspaceClient>& client, CredentialStore& credentials,
    const Session& session, const Pending& pending, const Clock& clock) {
    // Branch access is checked before the key is loaded; `create` is false, so a missing key gives
    // the pairing sentence and no key is made.
    if (auto allowed = require_branch_access(session, pending.branch); !allowed)
        return std::unexpected(std::move(allowed.error()));
    const Uuid& organization_id = session.organization.id;
    auto key = load_reader_key(credentials, organization_id, pending.device, false);
    if (!key)
        return std::unexpected(std::move(key.error()));

    // One reading of the clock feeds both the replay window and "iat".
    const Instant now = instant_from_unix_millis(clock.unix_millis());
    auto signed_request =
        sign_attendance_request(*key, organization_id, pending.device, pending.event, now);
    if (!signed_request)
        return std::unexpected(std::move(signed_request.error()));

    // The client writes the value compactly in name order, with the escapes of the canonical
    // writer; for an event that passed the rules that is the canonical text byte for byte.
    auto body = records::parse_json_value(signed_request->body);
    // A canonical text that does not parse gives the invalid-event sentence.
    if (!body)
        return fail(kInvalidEvent);

    WorkspaceRequest request;
    request.client = client;
    request.method = "POST";
    request.path = scanner_events_path(organization_id, pending.device);
    // The signed token is the request's bearer credential; no cookie is set.
    request.bearer = std::move(signed_request->token);
    request.body = std::move(*body);
    auto answer = send_workspace_request(std::move(request));
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    // A successful answer is still checked against the queued scan before it is returned.
    return verify_scanner_receipt(*answer, pending);
}

std::expected<ScannerReceipt, std::string> verify_scanner_receipt(const json& answer,
                                                                  const Pending& pending) {
    auto receipt = records::read_scanner_receipt_value(answer);
    if (!receipt)
        return fail(kReceiptUnverified);
    // The receipt must name the queued event, not be marked simulation (absent counts as real),
    // state the same subject type when it states one, and be either a denial or carry an
    // attendance id; all four are required.
    const bool same_event = receipt->event_id == pending.event.event_id;
    const bool real = !receipt->simulation.value_or(false);
    const bool same_subject =
        !receipt->subject_type || *receipt->subject_type == pending.event.subject_type;
    const bool complete =
        receipt->status == records::ReceiptStatus::denied || receipt->attendance_id.has_value();
    if (!same_event || !real || !same_subject || !complete)
        return fail(kReceiptUnverified);
    return receipt;
}

// A recorded receipt has no message; any other status gets its reason's listed sentence, or the
// generic one when the reason is missing or not listed.
std::optional<std::string> denial_reason_message(const ScannerReceipt& receipt) {
    if (receipt.status == records::ReceiptStatus::recorded)
        return std::nullopt;
    if (receipt.reason) {
        for (const auto& denial : kDenials) {
            if (*receipt.reason == denial.reason)
                return std::string(denial.sentence);
        }
    }
    return std::string(kDeclinedGeneric);
}

}  // namespace bv::core
