// An in-process stand-in for the workspace: an HTTPS server on 127.0.0.1 whose certificate names
// the compiled-in workspace host, signed by a CA made for the test. Tests give it routes per
// (method, path), read back every request it received, and use its session cookie, the CSRF
// tokens it issued and its attendance-token verifier. It can answer oddly on purpose: a declared
// length longer than the body, chunked bodies, a delay before the headers or in the middle of
// the body, a connection cut part-way or closed without a byte of answer. It keeps connections
// open between requests, as a workspace does, counts the connections it accepted, and can close
// the open ones. Every wait ends at once when the fake is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/workspace_client.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace bv::test {

// One request as the fake received it. Header order is not observable; names keep their case.
struct RecordedRequest {
    std::string method;
    std::string path;  // the request target exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the raw bytes received

    // The first value of a header, the name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// How the fake answers one request. By default: the status, the body and a Content-Length.
struct FakeReply {
    enum class Framing { Length, Chunked };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Chunked sends no Content-Length.
    Framing framing = Framing::Length;
    // Declares this Content-Length (larger than the body), sends the body, then closes.
    std::optional<std::size_t> declared_length;
    // Holds the status line back this long.
    std::chrono::milliseconds delay_before_headers{0};
    // After this many body bytes, pauses for `stall` before sending the rest.
    std::optional<std::size_t> stall_after;
    std::chrono::milliseconds stall{0};
    // After this many body bytes, closes the connection.
    std::optional<std::size_t> cut_after;
    // Closes the connection once the request was read, without a byte of answer (as a server
    // that ends a kept connection just as a request arrives, or fails while acting on it).
    bool drop = false;

    static FakeReply json(int status, const nlohmann::json& value);
    static FakeReply text(int status, std::string body);
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// The claims of an attendance-upload token that passed verification.
struct UploadClaims {
    std::string org;
    std::string sub;
    std::string jti;
    std::int64_t iat = 0;
    std::int64_t exp = 0;
    std::string body_sha256;
};

using UploadHandler = std::function<FakeReply(const RecordedRequest&, const UploadClaims&)>;

class FakeWorkspace {
  public:
    // The certificate names `certificate_host` (the workspace host unless a test wants a
    // mismatch). It listens on `fixed_port` of 127.0.0.1, or on a free port when that is 0.
    explicit FakeWorkspace(std::string certificate_host = {}, std::uint16_t fixed_port = 0);
    ~FakeWorkspace();
    FakeWorkspace(const FakeWorkspace&) = delete;
    FakeWorkspace& operator=(const FakeWorkspace&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& ca_pem() const { return ca_pem_; }
    // Client settings that reach this fake: its CA, the loopback redirect, short time limits.
    core::WorkspaceClientOptions client_options(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) const;
    std::shared_ptr<const core::WorkspaceClient> client(
        std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) const;

    // Routes, matched on the exact method and request target; HEAD falls back to the GET route.
    // A later route for the same pair replaces the earlier one. Unrouted requests get 404.
    void route(std::string method, std::string path, FakeHandler handler);
    void route(std::string method, std::string path, FakeReply reply);

    // Session. The fake issues one session cookie; `serve_session` answers GET of the session
    // path with the given object plus a fresh "csrfToken" when the cookie is presented, else
    // 401. `protected_route` answers 401 without the cookie and, for methods other than GET
    // and HEAD, 403 without an issued CSRF token, before its handler runs.
    std::string session_cookie_header() const;  // "__Host-vkm_session=<value>"
    void serve_session(nlohmann::json session);
    void protected_route(std::string method, std::string path, FakeHandler handler);
    bool carries_session(const RecordedRequest& request) const;
    bool carries_issued_csrf_token(const RecordedRequest& request) const;
    void set_session_cookie_value(std::string value);

    // Told every request with the reply it got, on the server's thread, before the reply is
    // sent. One observer; a later one replaces it.
    using Observer = std::function<void(const RecordedRequest&, const FakeReply&)>;
    void observe(Observer observer);

    // Connections accepted so far, and TLS handshakes among them that resumed an earlier session.
    std::size_t connections() const;
    std::size_t resumed_sessions() const;
    // Closes every open connection, as a server ends idle kept connections; the clients see them
    // closed from the next request on.
    void close_connections();

    // Everything received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    void clear_requests();

    // Attendance-upload tokens. A reader's public key is registered from its SubjectPublicKeyInfo
    // DER (what pairing sends, base64-decoded); `verify_upload` checks a received upload's
    // bearer token: the fixed header, the claims, the Ed25519 signature over the key registered
    // for the token's "org" and "sub", the path, the time window against `now_unix`, and
    // "bodySha256" against the bytes actually received. It keeps no state (a test compares
    // "jti" values itself).
    bool register_reader_key(const Uuid& organization_id, const Uuid& device_id,
                             std::span<const std::uint8_t> public_key_der);
    std::expected<UploadClaims, std::string> verify_upload(const RecordedRequest& request,
                                                           std::int64_t now_unix) const;
    // POST of the pairing path: a body {"pairingCode": code, "publicKey": base64 SPKI} with the
    // expected code registers the key, calls `on_paired` (when given) and answers 200 {}; a wrong
    // code answers 422.
    void serve_pairing(const Uuid& organization_id, const Uuid& device_id, std::string code,
                       std::function<void()> on_paired = {});
    // POST of the events path: a token that fails verification answers 401; otherwise the
    // handler answers. Time is read from `clock` (the system clock unless set).
    void serve_uploads(const Uuid& organization_id, const Uuid& device_id, UploadHandler handler);
    void set_clock(const Clock& clock);

  private:
    struct Route {
        FakeHandler handler;
    };
    struct KeyHolder;

    void handle(const httplib::Request& request, httplib::Response& response);
    void send(const FakeReply& reply, httplib::Response& response);
    bool wait_or_stop(std::chrono::milliseconds duration);

    // The server side of this fake's open connections; with a port, only the one from that
    // client port.
    std::vector<int> open_connection_sockets(std::optional<int> client_port) const;

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::string ca_pem_;
    std::shared_ptr<std::atomic<std::size_t>> accepted_ =
        std::make_shared<std::atomic<std::size_t>>(0);

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Route> routes_;
    Observer observer_;
    std::vector<RecordedRequest> log_;
    std::string session_value_;
    std::set<std::string> csrf_tokens_;
    std::map<std::string, std::shared_ptr<KeyHolder>> keys_;
    const Clock* clock_;
};

}  // namespace bv::test
