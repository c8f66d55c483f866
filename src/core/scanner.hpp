// The attendance ledger's link to the workspace: the reader keys that sign scans, the calls that
// fetch and pair a scanner, the rules an attendance event must meet, its canonical text and hash,
// the signed upload and the check of the workspace's receipt.
//
// Promises:
// - A reader key is made only while pairing, only when the credential store answers that no key
//   exists, and it is stored before anything else can fail; an existing key is always reused and
//   never replaced, and no read failure ever leads to a new key.
// - The canonical event text depends on the event's values alone (never on the order its JSON
//   members came in), and the bytes uploaded are exactly that text, so the token's "bodySha256"
//   matches what the workspace receives.
// - Every upload carries a fresh token: a new "jti", "iat" the signing time, "exp" 45 s later.
// - Each call fails with one fixed user sentence; a failure of the workspace request is passed on
//   unchanged. No seed, token or cookie appears in any failure.
#pragma once

#include <openssl/types.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/credential_store.hpp"
#include "core/workspace_client.hpp"
#include "records/attendance.hpp"
#include "records/session.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::core {

// An event may be at most this old...
inline constexpr std::int64_t kReplayWindowPastSeconds = 43'200;
// ...and at most this far ahead of the clock (both ends included).
inline constexpr std::int64_t kReplayWindowFutureSeconds = 120;
// Lifetime of an upload token: "exp" = "iat" + this.
inline constexpr std::int64_t kAttendanceTokenTtl = 45;
// Longest pairing code, in bytes.
inline constexpr std::size_t kPairingCodeMax = 128;

inline constexpr std::string_view kAttendanceTokenAudience = "brelvanta-vkm-attendance";
inline constexpr std::string_view kAttendanceTokenIssuer = "brelvanta-scanner";

// ---------------------------------------------------------------------------------------------
// Reader keys.

// The Ed25519 key (RFC 8032) of one paired reader: its 32-byte seed and the public key derived
// from it. Wiped when destroyed.
struct ReaderKey {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};
    // The signing key as the crypto library holds it, made once with the public key (copies share
    // it); none in a key built by hand.
    std::shared_ptr<EVP_PKEY> signing_key;

    ReaderKey() = default;
    ReaderKey(const ReaderKey&) = default;
    ReaderKey& operator=(const ReaderKey&) = default;
    ~ReaderKey();
};

// Credential-store account of a reader key: "reader:<organization id>:<device id>".
std::string reader_key_account(const Uuid& organization_id, const Uuid& device_id);

// The key pair of a 32-byte seed; "The reader key could not be verified." for any other length.
std::expected<ReaderKey, std::string> reader_key_from_seed(std::span<const std::uint8_t> seed);

// Reads the reader key of (organization, device). With `create`, a key is made from the system
// random source and stored (as the standard base64 text of its seed) only when the store answers
// that no entry exists.
std::expected<ReaderKey, std::string> load_reader_key(CredentialStore& credentials,
                                                      const Uuid& organization_id,
                                                      const Uuid& device_id, bool create);

// The public key as SubjectPublicKeyInfo DER (44 bytes) in standard base64 (60 characters).
std::expected<std::string, std::string> encode_reader_public_key(const ReaderKey& key);

// The 64-byte Ed25519 signature of `message`.
std::expected<Bytes, std::string> sign_with_reader_key(const ReaderKey& key,
                                                       std::span<const std::uint8_t> message);

// ---------------------------------------------------------------------------------------------
// Scanner registration calls.

// The workspace's record of one scanner, checked to be an active hardware scanner of `branch`
// (and the branch one the staff account may use). Returned whole.
std::expected<nlohmann::json, std::string> fetch_scanner_record(
    const std::shared_ptr<const WorkspaceClient>& client, const records::Session& session,
    std::string_view cookie, const Uuid& device_id, const Uuid& branch_id);

// Pairs this computer's reader key with the scanner of `record` (from fetch_scanner_record).
// State "paired" sends nothing and only requires the stored key; state "pairing" makes the key
// when none exists, then checks the code and sends the public key with it.
std::expected<void, std::string> pair_scanner(const std::shared_ptr<const WorkspaceClient>& client,
                                              CredentialStore& credentials,
                                              const nlohmann::json& record,
                                              const records::Session& session,
                                              const Uuid& device_id, std::string_view code);

// ---------------------------------------------------------------------------------------------
// Event rules, canonical text, signing.

// The rules an event must meet to be uploaded at `now`; the first broken rule decides.
std::expected<void, std::string> validate_attendance_event(const records::AttendanceEvent& event,
                                                           Instant now);

// The event's seven members as compact JSON, names in byte order.
std::expected<std::string, std::string> canonical_attendance_event(
    const records::AttendanceEvent& event);

// Lower-case hex SHA-256 of the canonical event text.
std::expected<std::string, std::string> attendance_event_hash(
    const records::AttendanceEvent& event);

struct SignedAttendanceRequest {
    std::string token;  // compact JWS, EdDSA
    std::string body;   // the canonical event text
};

// Checks the event at `now` and signs its upload for (organization, device).
std::expected<SignedAttendanceRequest, std::string> sign_attendance_request(
    const ReaderKey& key, const Uuid& organization_id, const Uuid& device_id,
    const records::AttendanceEvent& event, Instant now);

// ---------------------------------------------------------------------------------------------
// Upload and receipts.

// Signs the queued scan with its reader's key and uploads it; returns the checked receipt,
// recorded or denied. It neither reads nor writes the pending queue.
std::expected<records::ScannerReceipt, std::string> submit_attendance_event(
    const std::shared_ptr<const WorkspaceClient>& client, CredentialStore& credentials,
    const records::Session& session, const records::Pending& pending,
    const Clock& clock = system_clock());

// The workspace's answer to an upload, checked against the scan that was sent. A denied receipt
// is a valid answer.
std::expected<records::ScannerReceipt, std::string> verify_scanner_receipt(
    const nlohmann::json& answer, const records::Pending& pending);

// None for a recorded scan; the user sentence for a denied one.
std::optional<std::string> denial_reason_message(const records::ScannerReceipt& receipt);

// The instant of a clock reading, to the millisecond.
Instant instant_from_unix_millis(std::int64_t unix_millis);

}  // namespace bv::core
