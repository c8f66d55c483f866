// The one road to the workspace API. A request is refused unless its path lies under the API
// prefix; it is sent from the workspace origin with fixed headers, a cookie request that could
// change data first fetches a fresh CSRF token, and the answer is judged in one place: a 2xx
// answer must be exactly one JSON value within 256 KiB, every other outcome becomes one fixed
// user sentence. Calls block the calling thread and may run on any number of threads at once.
//
// The client keeps its connections: a transfer that ended cleanly goes back to a small pool with
// its open connection, and TLS sessions, DNS answers and the trusted roots (parsed once) are
// shared by every transfer. Nothing of a request is kept: no cookie, credential or header carries
// over, and every request states its own headers. Connections only ever lead to the workspace
// origin. A request that could change data (any method but GET and HEAD) is sent at most once per
// call: when a kept connection turns out to be closed after it was written, the call fails rather
// than resend it; a GET or HEAD is asked again, once, on a fresh connection. Both hold over
// HTTP/1.1 and HTTP/2 alike, whether the server closed the connection or shut it down with GOAWAY.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bv::core {

inline constexpr std::size_t kWorkspaceResponseMax = 262'144;
inline constexpr std::size_t kCsrfTokenMax = 256;
inline constexpr std::string_view kWorkspaceUserAgent = "BrelvantaGymDesktop/0.1.3";
inline constexpr std::string_view kSessionCookieName = "__Host-vkm_session";

// The user sentences of the workspace client.
namespace workspace_sentence {
inline constexpr std::string_view kUnsupported = "Unsupported workspace request.";
inline constexpr std::string_view kSessionUnverified =
    "Could not verify the current workspace session.";
inline constexpr std::string_view kConfirmationUnavailable =
    "Session confirmation was unavailable. Sign in again.";
inline constexpr std::string_view kUnreachable =
    "Brelvanta could not be reached. Check your connection and retry.";
inline constexpr std::string_view kUnexpected = "The workspace returned an unexpected response.";
inline constexpr std::string_view kInterrupted = "The workspace response was interrupted.";
inline constexpr std::string_view kSignInAgain = "Sign in again to continue.";
inline constexpr std::string_view kForbidden = "Your account cannot perform this action.";
inline constexpr std::string_view kGone = "This reader or workspace is no longer available.";
inline constexpr std::string_view kConflict =
    "This reader or record changed. Refresh its details before retrying.";
inline constexpr std::string_view kUnprocessable =
    "This scan could not be accepted. Check the reader's enrollment links and attendance rules.";
inline constexpr std::string_view kTooManyRequests =
    "Too many requests. Wait a moment before retrying.";
inline constexpr std::string_view kUnavailable = "Reader connections are temporarily unavailable.";
inline constexpr std::string_view kNotCompleted =
    "Brelvanta could not complete this action. Check the reader setup and retry.";
}  // namespace workspace_sentence

// Settings of the workspace HTTP client. The program always uses the defaults; the fields marked
// for tests exist so the fake workspace can be reached on loopback and answer quickly. Whatever
// they say, the URL, Host, TLS server name, certificate name and Origin stay the compiled-in
// workspace host.
struct WorkspaceClientOptions {
    std::chrono::milliseconds connect_timeout{6'000};
    // The whole request, the reading of the body included.
    std::chrono::milliseconds request_timeout{15'000};
    // Tests only: a PEM CA certificate trusted for this client (the fake workspace's CA).
    std::string test_ca_pem;
    // Tests only: connect to 127.0.0.1 at this port instead of the workspace host's port 443.
    std::optional<std::uint16_t> test_loopback_port;
};

// The kept connections, shared TLS sessions and trusted roots of one client.
struct WorkspaceConnections;

// The workspace HTTP client: built once at setup and shared by every command.
struct WorkspaceClient {
    WorkspaceClientOptions options;
    // Null only for a client built by hand: every request then opens and closes its own
    // connection.
    std::shared_ptr<WorkspaceConnections> connections;
};

// Prepares the HTTP library for the process. Call once at start-up, before any thread sends a
// request; later calls do nothing. False when the library could not be prepared.
bool init_workspace_http();

// The program's client (default settings); also prepares the HTTP library.
std::shared_ptr<const WorkspaceClient> make_workspace_client(WorkspaceClientOptions options = {});

// The result of a workspace call: the JSON value of a 2xx answer, or one user sentence.
using WorkspaceResult = std::expected<nlohmann::json, std::string>;

// One request, used for one call of send_workspace_request.
struct WorkspaceRequest {
    std::shared_ptr<const WorkspaceClient> client;
    // An HTTP method token; GET and POST in this program.
    std::string method = "GET";
    // Absolute path under kWorkspaceApiPrefix, e.g. "/api/vkm/v1/session".
    std::string path;
    // Cookie header text: "__Host-vkm_session=" followed by the cookie value.
    std::optional<std::string> cookie;
    // Bearer token for the Authorization header.
    std::optional<std::string> bearer;
    // Sent as compact JSON text with "Content-Type: application/json".
    std::optional<nlohmann::json> body;
};

WorkspaceResult send_workspace_request(WorkspaceRequest request);

// One answer as the transfer delivered it, before it is judged.
struct WorkspaceResponse {
    long status = 0;
    std::string body;
    // A declared length or the bytes received went past kWorkspaceResponseMax; reading stopped.
    bool over_limit = false;
    // The body ended early: a receive error, a connection closed short or a time limit.
    bool interrupted = false;
};

// Judges one answer: the size limit first, then a broken read, then the status.
WorkspaceResult read_workspace_response(const WorkspaceResponse& response);

// The failure forms of an ordinary result and of a workspace result, holding a copy of the text.
inline std::unexpected<std::string> message_error(std::string_view message) {
    return std::unexpected(std::string(message));
}
inline std::unexpected<std::string> workspace_message_error(std::string_view message) {
    return std::unexpected(std::string(message));
}

}  // namespace bv::core
