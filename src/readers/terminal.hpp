// The access-control terminal client: checks a terminal setup, builds one HTTPS client per
// command, sends the three requests the program uses, answers the terminal's Digest sign-in
// itself, and proves that the terminal that answers is the one that was saved.
//
// Promises:
// - Only https, only a fixed private-network IP address (read the way a browser's URL parser
//   reads it) and only the three request paths; every request URL is built from the canonical
//   text of the parsed address. No proxy (environment proxies included), no redirects, connect
//   time-out 3 s and 8 s per request, certificate verification always on; a saved CA is added
//   beside the default roots of that one client only.
// - The status is judged as soon as the headers are in: any non-2xx answer ends the transfer
//   without reading its body (a 401 leads to at most two Digest answers, three sends in all).
//   A 2xx body is capped at 256 KiB, declared or read.
// - Every exchange runs inside a guarded wait: the workspace generation, then one deadline for
//   the whole operation, are checked at every resumption and at least every 200 ms; leaving the
//   wait drops the unfinished request.
// - Every failure is one fixed sentence; the password only ever enters a Digest hash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "readers/terminal_address.hpp"
#include "readers/terminal_digest.hpp"
#include "readers/terminal_text.hpp"
#include "readers/terminal_xml.hpp"
#include "records/reader_setup.hpp"
#include "util/clock.hpp"

namespace bv::core {
struct Desktop;
}

namespace bv::readers {

inline constexpr std::size_t kTerminalUsernameMax = 64;
inline constexpr std::size_t kTerminalPasswordMax = 128;
inline constexpr std::size_t kTerminalSerialMax = 128;
inline constexpr std::size_t kTerminalCaMax = 16'384;
inline constexpr std::size_t kTerminalResponseMax = 262'144;
inline constexpr int kDigestAnswersMax = 2;
inline constexpr std::chrono::milliseconds kTerminalRepoll{200};
inline constexpr std::chrono::seconds kTerminalCommandDeadline{25};

inline constexpr std::string_view kDeviceInfoPath = "/ISAPI/System/deviceInfo";
inline constexpr std::string_view kCapabilitiesPath =
    "/ISAPI/AccessControl/AcsEvent/capabilities?format=json";
inline constexpr std::string_view kAcsEventPath = "/ISAPI/AccessControl/AcsEvent?format=json";

namespace terminal_sentence {
inline constexpr std::string_view kSetupDetails =
    "Check the reader, branch and terminal sign-in details.";
inline constexpr std::string_view kCaOnly =
    "Provide only the terminal's trusted CA certificate, without a private key.";
inline constexpr std::string_view kCaPem =
    "Provide one valid PEM CA certificate for this terminal.";
inline constexpr std::string_view kCaInvalid = "The terminal CA certificate is invalid.";
inline constexpr std::string_view kClientUnprepared =
    "The terminal connection could not be prepared.";
inline constexpr std::string_view kUnsupportedQuery = "Unsupported terminal query.";
inline constexpr std::string_view kAddressInvalid = "The terminal address is invalid.";
inline constexpr std::string_view kInvalidQuery = "Invalid terminal query.";
inline constexpr std::string_view kUnreachable =
    "Could not securely reach this terminal. Check its address, connection and certificate.";
inline constexpr std::string_view kNoChallenge =
    "The terminal did not provide a Digest sign-in challenge.";
inline constexpr std::string_view kSignInInterrupted =
    "The terminal sign-in response was interrupted. Retry this sync.";
inline constexpr std::string_view kRedirected =
    "The terminal redirected its connection. Check its HTTPS address.";
inline constexpr std::string_view kSignInRefused =
    "The terminal did not accept these sign-in details.";
inline constexpr std::string_view kNoIsapi =
    "This terminal does not provide the required ISAPI attendance interface.";
inline constexpr std::string_view kBusy = "The terminal is busy. Try syncing again shortly.";
inline constexpr std::string_view kNotCompleted =
    "The terminal could not complete this attendance query.";
inline constexpr std::string_view kTooMuchData =
    "The terminal returned too much data. Its cursor was not advanced.";
inline constexpr std::string_view kResponseInterrupted =
    "The terminal response was interrupted. Retry this sync.";
inline constexpr std::string_view kDifferentTerminal =
    "A different terminal answered this connection. Ask the owner to review the saved reader.";
inline constexpr std::string_view kTimedOut =
    "The terminal did not respond in time. Check its connection and retry.";
inline constexpr std::string_view kCapabilitiesInvalid =
    "This terminal did not return valid attendance capabilities.";
inline constexpr std::string_view kNoEventSearch =
    "This terminal does not report ISAPI attendance-log search capability.";
}  // namespace terminal_sentence

std::string terminal_ca_invalid_error();

std::expected<TerminalAddress, std::string> validate_terminal_setup(
    const records::TerminalSetup& setup);

// Settings of a terminal client. The program always uses the defaults.
struct TerminalClientOptions {
    std::chrono::milliseconds connect_timeout{3'000};
    // One send, from sending until the body has been read.
    std::chrono::milliseconds request_timeout{8'000};
    // Tests only: every connection goes to 127.0.0.1 at this port, whatever address it was for
    // (an address that is neither IPv4 nor IPv6 is refused). The URL, TLS name and certificate
    // check stay the terminal's address, and the original address is never opened.
    std::optional<std::uint16_t> test_loopback_port;
    // Tests only: told the number of trusted certificates in a connection's store when the
    // terminal's certificate is verified (the saved CA and the default roots).
    std::function<void(std::size_t trusted)> test_store_observer;
    // Tests only: the Digest client nonce instead of a fresh random one.
    std::optional<std::string> test_cnonce;
};

struct TerminalTransport;

// One command's client: settings, the validated address, the saved CA, and the transfers'
// connection cache. Dropped at the end of the command; nothing outlives it.
struct TerminalClient {
    TerminalAddress address;
    std::optional<std::string> ca_certificate_pem;
    TerminalClientOptions options;
    std::shared_ptr<TerminalTransport> transport;
};

std::expected<TerminalClient, std::string> build_terminal_client(
    const records::TerminalSetup& setup, TerminalClientOptions options = {});

// The guarded wait of one operation: the command's `Desktop`, its captured workspace generation,
// the deadline on `clock`'s monotonic time for the whole operation (every send included), and the
// re-poll period.
struct TerminalGuard {
    const core::Desktop& desktop;
    std::uint64_t generation;
    const Clock& clock;
    std::chrono::nanoseconds deadline;
    std::chrono::milliseconds repoll = kTerminalRepoll;
};

// A guard whose deadline is `budget` from now.
TerminalGuard make_terminal_guard(const core::Desktop& desktop, std::uint64_t generation,
                                  const Clock& clock,
                                  std::chrono::nanoseconds budget = kTerminalCommandDeadline);

// The Authorization value for one request (Digest, RFC 7616), from the WWW-Authenticate header
// values of the refusal in the order they came.
std::expected<std::string, std::string> answer_digest_challenge(
    const records::TerminalSetup& setup, std::span<const std::string> challenges,
    std::string_view method, std::string_view path, std::string_view body,
    const std::optional<std::string>& cnonce = std::nullopt);

// GET or POST of one of the three paths; the body bytes of a 2xx answer.
std::expected<std::string, std::string> send_terminal_request(
    const TerminalGuard& guard, const TerminalClient& client, const records::TerminalSetup& setup,
    std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body);

std::expected<TerminalIdentity, std::string> fetch_terminal_identity(
    const TerminalGuard& guard, const TerminalClient& client, const records::TerminalSetup& setup);

// The pairing check: the terminal's identity, once it has shown it can search its event log.
std::expected<TerminalIdentity, std::string> fetch_terminal_capabilities(
    const TerminalGuard& guard, const records::TerminalSetup& setup,
    TerminalClientOptions options = {});

}  // namespace bv::readers
