/*
 * Runs an HTTPS server on loopback, with a certificate made for the given host, that logs every
 * request and answers from routes keyed by exact method and target. Each request goes from the
 * library's thread pool through handle, which records it, picks a handler under the mutex, and
 * calls the handler and observer outside it. handle then passes the reply to send, which writes it
 * whole or streams it with delays, stalls, cuts or a dropped connection. Helper routes add
 * session-cookie and CSRF checks, pairing that registers an Ed25519 reader key, and uploads whose
 * bearer token verify_upload checks against that key. One mutex guards routes, log, keys, tokens,
 * session value, clock and observer; the destructor sets stopping_ so any delay or stall wakes
 * before the server stops.
 */
#include "peers/fake_workspace.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "core/workspace_endpoints.hpp"
#include "identity.hpp"
#include "peers/test_certs.hpp"

namespace bv::test {
namespace {

// Case-insensitive ASCII comparison; the four-iterator std::equal makes strings of different
// lengths compare unequal.
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Entries the server library adds to the request headers about the connection itself.
bool is_connection_note(std::string_view name) {
    for (std::string_view note : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        if (iequals(name, note))
            return true;
    }
    return false;
}

// Returns 2 * bytes lower-case hex digits, high nibble first, so 24 bytes give a 48-character
// value. Throws when OpenSSL cannot supply random bytes.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("fake workspace: no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Decoding and hashing here use OpenSSL directly, so the verifier shares no code with the
// program's own codecs and signing.
std::optional<std::string> decode_base64(std::string text) {
    // EVP_DecodeBlock takes only whole 4-character groups; a ragged length or undecodable text
    // yields an empty optional.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // EVP_DecodeBlock reports three bytes for every group, padding included, so each trailing '='
    // stands for one reported byte that is not real data: a final group ending in "==" carries one
    // real byte.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes
    // and the resize drops. For example, 64 bytes make 22 groups, so n is 88 characters.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Unpadded base64url in its one canonical spelling.
std::optional<std::string> decode_base64url(std::string_view part) {
    // Rejects empty parts, standard-alphabet characters and padding, then maps - and _ back to +
    // and / and pads to a multiple of four. After decoding it re-encodes and compares. Only the
    // shortest spelling whose unused trailing bits are zero comes back identical.
    if (part.empty())
        return std::nullopt;
    std::string text;
    for (char c : part) {
        if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
        text += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // A length of 1 mod 4 cannot come from any byte count; lengths of 2 and 3 mod 4 get two and
    // one '=' respectively.
    if (text.size() % 4 == 1)
        return std::nullopt;
    while (text.size() % 4 != 0)
        text += '=';
    auto bytes = decode_base64(text);
    if (!bytes)
        return std::nullopt;
    std::string again = encode_base64(*bytes);
    while (!again.empty() && again.back() == '=')
        again.pop_back();
    std::replace(again.begin(), again.end(), '+', '-');
    std::replace(again.begin(), again.end(), '/', '_');
    if (again != part)
        return std::nullopt;
    return bytes;
}

// Lower-case hex of the 32-byte SHA-256 digest, 64 characters, in the same form the bodySha256
// claim is compared in.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("fake workspace: digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Accepts only the 8-4-4-4-12 layout of lower-case hex. With version4 it also requires the digit 4
// at index 14 and one of 8, 9, a or b at index 19.
bool is_lower_uuid(std::string_view text, bool version4) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return !version4 ||
           (text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos);
}

// The library listens with a backlog of 5; a burst of concurrent connections beyond that loses
// SYNs and waits a second for the retransmit. Linux lets a second listen() raise the backlog.
class LoopbackServer : public httplib::SSLServer {
  public:
    using httplib::SSLServer::SSLServer;
    // svr_sock_ is the library's listening socket; this runs after binding and before
    // listen_after_bind.
    void widen_backlog() { ::listen(svr_sock_, 128); }
};

// Hands each accepted connection to the server's threads, counting it. A kept connection holds
// its thread while it waits for the next request, so there are more threads than the library's
// default of eight.
class CountingQueue : public httplib::TaskQueue {
  public:
    CountingQueue(std::size_t threads, std::shared_ptr<std::atomic<std::size_t>> accepted)
        : pool_(threads), accepted_(std::move(accepted)) {}
    // Counts a connection when the library queues it, before any request on it is read, so
    // connections() grows with accepted sockets, not with requests.
    void enqueue(std::function<void()> fn) override {
        ++*accepted_;
        pool_.enqueue(std::move(fn));
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    // Shared with FakeWorkspace, so the count stays readable from the fake while the server owns
    // the queue itself.
    std::shared_ptr<std::atomic<std::size_t>> accepted_;
};

constexpr std::size_t kServerThreads = 32;
// Requests one connection may carry before the fake closes it: enough never to matter.
constexpr std::size_t kRequestsPerConnection = 100'000;

// Only IPv4 addresses yield a port; a socket of any other family yields nothing.
std::optional<int> port_of(const sockaddr_in& address) {
    if (address.sin_family != AF_INET)
        return std::nullopt;
    return ntohs(address.sin_port);
}

// The exact bytes an upload token's header must decode to. It is compared as text, so member order
// and spacing matter.
constexpr std::string_view kTokenHeader = R"({"alg":"EdDSA","typ":"JWT"})";

}  // namespace

// Owns one parsed public key. Keys are kept through shared_ptr so verify_upload can keep using a
// key after releasing the mutex, even if a new registration replaces it.
struct FakeWorkspace::KeyHolder {
    EVP_PKEY* key = nullptr;
    ~KeyHolder() { EVP_PKEY_free(key); }
};

// Returns the first header whose name matches case-insensitively; duplicates show only through
// header_count.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// The body is nlohmann's compact dump of the value.
FakeReply FakeReply::json(int status, const nlohmann::json& value) {
    FakeReply reply;
    reply.status = status;
    reply.body = value.dump();
    return reply;
}

FakeReply FakeReply::text(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    return reply;
}

// An empty certificate_host falls back to the program's workspace host; a fixed_port of 0 lets the
// server pick a free port.
FakeWorkspace::FakeWorkspace(std::string certificate_host, std::uint16_t fixed_port)
    : clock_(&system_clock()) {
    if (certificate_host.empty())
        certificate_host = std::string(identity::kWorkspaceHost);
    TestCertificates certs = make_test_certificates(certificate_host);
    ca_pem_ = certs.ca_pem;
    // Each instance gets a fresh 48-digit session value, so a cookie from another fake never
    // matches.
    session_value_ = random_hex(24);

    const ServerIdentity identity = read_server_identity(certs);

    // The server context takes its own references to the certificate and key.
    auto server = std::make_unique<LoopbackServer>(identity.certificate.get(), identity.key.get());
    // Keeps the LoopbackServer pointer, needed later for widen_backlog, before ownership moves
    // into server_.
    LoopbackServer* loopback = server.get();
    server_ = std::move(server);
    if (!server_->is_valid())
        throw std::runtime_error("fake workspace: TLS server not valid");
    // Without it small writes wait for delayed acknowledgements and every answer takes ~40 ms.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(kRequestsPerConnection);
    // The library calls this factory to build its task queue; every queue it builds shares
    // accepted_, so connections() sees every accepted connection.
    server_->new_task_queue = [accepted = accepted_] {
        return new CountingQueue(kServerThreads, accepted);
    };
    // Every listed method on every path reaches handle, which does the real routing against
    // routes_.
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    server_->Put(".*", dispatch);
    server_->Patch(".*", dispatch);
    server_->Delete(".*", dispatch);
    server_->Options(".*", dispatch);

    // bind_to_any_port answers with the chosen port or a value not above zero. A failed fixed bind
    // becomes 0, so a single check covers both cases.
    int port = fixed_port;
    if (fixed_port == 0)
        port = server_->bind_to_any_port("127.0.0.1");
    else if (!server_->bind_to_port("127.0.0.1", fixed_port))
        port = 0;
    if (port <= 0)
        throw std::runtime_error("fake workspace: no loopback port");
    port_ = static_cast<std::uint16_t>(port);
    loopback->widen_backlog();
    // The server runs on its own thread; the loop below waits up to about five seconds for it to
    // start listening.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already listening.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set and waiters are woken first. Handlers asleep in a delay or stall then return at
// once and free their threads before stop and join.
FakeWorkspace::~FakeWorkspace() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    // A kept connection would otherwise hold its thread, and the join, until it times out.
    close_connections();
    if (thread_.joinable())
        thread_.join();
}

// Counts every connection handed to the thread pool since construction, closed ones included.
std::size_t FakeWorkspace::connections() const {
    return accepted_->load();
}

// The number of TLS handshakes on the server context that resumed a cached session.
std::size_t FakeWorkspace::resumed_sessions() const {
    return static_cast<std::size_t>(SSL_CTX_sess_hits(server_->ssl_context()));
}

std::vector<int> FakeWorkspace::open_connection_sockets(std::optional<int> client_port) const {
    // The descriptors of this process that are connected sockets on this fake's own port: the
    // server side of its connections (a client's socket has the port only as its peer).
    std::vector<int> found;
    std::error_code error;
    // The error_code overload makes an unreadable /proc/self/fd end the scan with no descriptors
    // instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        // Entries whose names are not numbers are skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc())
            continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // The listening socket has this port but no peer, so getpeername fails and the socket is
        // skipped; only connected server-side sockets remain.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            port_of(local) != port_ ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
            continue;
        // With a client_port, only the connection coming from that client port is kept, as a
        // dropped reply needs.
        if (client_port && port_of(peer) != client_port)
            continue;
        found.push_back(fd);
    }
    return found;
}

void FakeWorkspace::close_connections() {
    // The server's threads see the end of their connections and close them themselves.
    for (int fd : open_connection_sockets(std::nullopt))
        ::shutdown(fd, SHUT_RDWR);
}

// Points the program's workspace client at this fake through its test CA and loopback port, with a
// two-second connect timeout.
core::WorkspaceClientOptions FakeWorkspace::client_options(
    std::chrono::milliseconds request_timeout) const {
    core::WorkspaceClientOptions options;
    options.connect_timeout = std::chrono::seconds(2);
    options.request_timeout = request_timeout;
    options.test_ca_pem = ca_pem_;
    options.test_loopback_port = port_;
    return options;
}

std::shared_ptr<const core::WorkspaceClient> FakeWorkspace::client(
    std::chrono::milliseconds request_timeout) const {
    return core::make_workspace_client(client_options(request_timeout));
}

// Replaces any earlier route for the same method and target; targets are matched exactly against
// the request target as received.
void FakeWorkspace::route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}] = Route{std::move(handler)};
}

void FakeWorkspace::route(std::string method, std::string path, FakeReply reply) {
    // Every matching request gets a copy of the same fixed reply.
    route(std::move(method), std::move(path),
          [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::string FakeWorkspace::session_cookie_header() const {
    std::lock_guard lock(mutex_);
    return std::string(core::kSessionCookieName) + "=" + session_value_;
}

void FakeWorkspace::set_session_cookie_value(std::string value) {
    std::lock_guard lock(mutex_);
    session_value_ = std::move(value);
}

// The expected value is copied under the lock and the headers are scanned without it. Each Cookie
// header is split on ';' with leading spaces trimmed. A pair matches only with the exact cookie
// name and value, so in "a=1; <name>=<value>" the second pair matches.
bool FakeWorkspace::carries_session(const RecordedRequest& request) const {
    std::string expected;
    {
        std::lock_guard lock(mutex_);
        expected = session_value_;
    }
    for (const auto& [name, value] : request.headers) {
        if (!iequals(name, "Cookie"))
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            std::size_t end = rest.find(';');
            std::string_view pair = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!pair.empty() && pair.front() == ' ')
                pair.remove_prefix(1);
            std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && pair.substr(0, eq) == core::kSessionCookieName &&
                pair.substr(eq + 1) == expected)
                return true;
        }
    }
    return false;
}

// Exactly one X-CSRF-Token header is allowed, and its value must be one the session route has
// issued and stored in csrf_tokens_.
bool FakeWorkspace::carries_issued_csrf_token(const RecordedRequest& request) const {
    if (request.header_count("X-CSRF-Token") != 1)
        return false;
    std::lock_guard lock(mutex_);
    return csrf_tokens_.contains(*request.header("X-CSRF-Token"));
}

// Each authorized GET returns the given session object plus a fresh csrfToken. The token is stored
// so that protected writes can present it. A request without the session cookie gets 401.
void FakeWorkspace::serve_session(nlohmann::json session) {
    route("GET", std::string(core::kWorkspaceSessionPath),
          [this, session = std::move(session)](const RecordedRequest& request) {
              if (!carries_session(request))
                  return FakeReply::json(401, {{"error", "unauthorized"}});
              nlohmann::json answer = session;
              std::string token = random_hex(32);
              {
                  std::lock_guard lock(mutex_);
                  csrf_tokens_.insert(token);
              }
              answer["csrfToken"] = token;
              return FakeReply::json(200, answer);
          });
}

void FakeWorkspace::protected_route(std::string method, std::string path, FakeHandler handler) {
    // GET and HEAD need only the session; every other method also needs an issued CSRF token. The
    // session is checked first, so a request missing both gets 401, not 403.
    const bool writes = method != "GET" && method != "HEAD";
    route(std::move(method), std::move(path),
          [this, writes, handler = std::move(handler)](const RecordedRequest& request) {
              if (!carries_session(request))
                  return FakeReply::json(401, {{"error", "unauthorized"}});
              if (writes && !carries_issued_csrf_token(request))
                  return FakeReply::json(403, {{"error", "csrf"}});
              return handler(request);
          });
}

// Copies of the log, in the order handle appended the requests.
std::vector<RecordedRequest> FakeWorkspace::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<RecordedRequest> FakeWorkspace::requests_to(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& request : log_) {
        if (request.path == path)
            out.push_back(request);
    }
    return out;
}

void FakeWorkspace::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Accepts only a DER public key that parses to Ed25519 and uses every byte; trailing bytes show as
// a cursor short of the end. A later key for the same organization and device replaces the earlier
// one.
bool FakeWorkspace::register_reader_key(const Uuid& organization_id, const Uuid& device_id,
                                        std::span<const std::uint8_t> public_key_der) {
    const unsigned char* cursor = public_key_der.data();
    auto holder = std::make_shared<KeyHolder>();
    holder->key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(public_key_der.size()));
    if (holder->key == nullptr || cursor != public_key_der.data() + public_key_der.size() ||
        EVP_PKEY_get_id(holder->key) != EVP_PKEY_ED25519)
        return false;
    std::lock_guard lock(mutex_);
    keys_[organization_id.to_string() + ":" + device_id.to_string()] = std::move(holder);
    return true;
}

// The checks run in a fixed order and the first failure is returned as text. They cover the
// method, a single bearer Authorization header, three canonical base64url parts, the exact header
// and a 64-byte signature. Then come canonical claims, claim types and values, the path, lifetime
// and body hash. Last are the registered key and the Ed25519 signature.
std::expected<UploadClaims, std::string> FakeWorkspace::verify_upload(
    const RecordedRequest& request, std::int64_t now_unix) const {
    using Fail = std::unexpected<std::string>;
    if (request.method != "POST")
        return Fail("method is not POST");
    if (request.header_count("Authorization") != 1)
        return Fail("not exactly one Authorization header");
    const std::string authorization = *request.header("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization.starts_with(scheme))
        return Fail("not a bearer token");
    const std::string token = authorization.substr(scheme.size());

    const std::size_t dot1 = token.find('.');
    // dot2 stays npos when there is no first dot, so missing dots and a single dot fail the same
    // check, and a third dot fails too.
    const std::size_t dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos)
        return Fail("token is not three parts");
    const std::string_view header_part = std::string_view(token).substr(0, dot1);
    const std::string_view payload_part = std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view signature_part = std::string_view(token).substr(dot2 + 1);
    auto header = decode_base64url(header_part);
    auto payload = decode_base64url(payload_part);
    auto signature = decode_base64url(signature_part);
    if (!header || !payload || !signature)
        return Fail("a token part is not canonical base64url");
    if (*header != kTokenHeader)
        return Fail("token header differs");
    if (signature->size() != 64)
        return Fail("signature is not 64 bytes");

    // Parses without exceptions: malformed JSON becomes a discarded value.
    nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
    if (claims.is_discarded() || !claims.is_object())
        return Fail("claims are not a JSON object");
    // nlohmann writes object members in name order without spaces: the one accepted spelling.
    if (claims.dump() != *payload)
        return Fail("claims are not compact with members in name order");
    // The ten members are the eight strings and two integers read below; any extra member fails
    // here even when every expected one is present.
    if (claims.size() != 10)
        return Fail("claims do not have exactly the ten members");
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = claims.find(name);
        if (it == claims.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto integer = [&](const char* name) -> std::optional<std::int64_t> {
        auto it = claims.find(name);
        if (it == claims.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto aud = text("aud"), body_sha = text("bodySha256"), iss = text("iss"), jti = text("jti"),
         method = text("method"), org = text("org"), path = text("path"), sub = text("sub");
    auto iat = integer("iat"), exp = integer("exp");
    if (!aud || !body_sha || !iss || !jti || !method || !org || !path || !sub || !iat || !exp)
        return Fail("a claim is missing or has the wrong type");
    if (*aud != "brelvanta-vkm-attendance" || *iss != "brelvanta-scanner" || *method != "POST")
        return Fail("aud, iss or method differs");
    if (!is_lower_uuid(*org, false) || !is_lower_uuid(*sub, false) || !is_lower_uuid(*jti, true))
        return Fail("org, sub or jti is not a lower-case UUID");
    // Both the path claim and the actual request target must equal the events path built from the
    // org and sub claims, so a token cannot be sent to another reader's path.
    const std::string expected_path =
        "/api/vkm/v1/bridge/scanners/" + *org + "/" + *sub + "/events";
    if (*path != expected_path || request.path != expected_path)
        return Fail("path claim does not match the request");
    // The lifetime must be exactly 45 seconds, and now is accepted at both ends: iat 1000 passes
    // for now 1000 through 1045.
    if (*exp != *iat + 45)
        return Fail("exp is not iat + 45");
    if (now_unix < *iat || now_unix > *exp)
        return Fail("token is not valid now");
    if (*body_sha != sha256_hex(request.body))
        return Fail("bodySha256 does not match the received body");

    std::shared_ptr<KeyHolder> key;
    {
        std::lock_guard lock(mutex_);
        // Keys are found by "org:sub", so a match needs the UUIDs' to_string spelling used at
        // registration to equal the claim text.
        auto it = keys_.find(*org + ":" + *sub);
        if (it != keys_.end())
            key = it->second;
    }
    if (!key)
        return Fail("no key registered for this reader");
    // The signature covers the header and payload parts exactly as sent, including the dot between
    // them.
    const std::string signed_text = token.substr(0, dot2);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest type, so the type is null and the whole message goes to one
    // EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->key) != 1)
        return Fail("verifier unavailable");
    if (EVP_DigestVerify(
            ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
            reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) != 1)
        return Fail("signature does not verify");
    return UploadClaims{*org, *sub, *jti, *iat, *exp, *body_sha};
}

void FakeWorkspace::serve_pairing(const Uuid& organization_id, const Uuid& device_id,
                                  std::string code, std::function<void()> on_paired) {
    // Answers 400 when the body is not an object with a pairingCode and a string publicKey, 422
    // for a wrong code, and 400 when the key is not base64 of an Ed25519 key. Otherwise it
    // registers the key, runs on_paired and returns an empty object.
    route("POST", core::scanner_pair_path(organization_id, device_id),
          [this, organization_id, device_id, code = std::move(code),
           on_paired = std::move(on_paired)](const RecordedRequest& r) {
              nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
              if (!body.is_object() || !body.contains("pairingCode") ||
                  !body.contains("publicKey") || !body["publicKey"].is_string())
                  return FakeReply::json(400, {{"error", "bad_request"}});
              // This compares JSON with a string, so a pairingCode that is not a string never
              // equals the code.
              if (body["pairingCode"] != code)
                  return FakeReply::json(422, {{"error", "pairing_code"}});
              // publicKey is read as padded standard base64, not the base64url used in tokens.
              auto der = decode_base64(body["publicKey"].get<std::string>());
              if (!der ||
                  !register_reader_key(
                      organization_id, device_id,
                      std::span(reinterpret_cast<const std::uint8_t*>(der->data()), der->size())))
                  return FakeReply::json(400, {{"error", "public_key"}});
              if (on_paired)
                  on_paired();
              return FakeReply::json(200, nlohmann::json::object());
          });
}

void FakeWorkspace::serve_uploads(const Uuid& organization_id, const Uuid& device_id,
                                  UploadHandler handler) {
    route("POST", core::scanner_events_path(organization_id, device_id),
          [this, handler = std::move(handler)](const RecordedRequest& request) {
              // The clock is read under the mutex because set_clock may swap it concurrently.
              // verify_upload is called after the lock is released because it takes the same
              // non-recursive mutex itself.
              std::int64_t now = 0;
              {
                  std::lock_guard lock(mutex_);
                  now = clock_->unix_seconds();
              }
              auto claims = verify_upload(request, now);
              // Every verification failure gives the same 401 body; the reason text is only seen
              // by calling verify_upload directly.
              if (!claims)
                  return FakeReply::json(401, {{"error", "token"}});
              return handler(request, *claims);
          });
}

void FakeWorkspace::observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Stores a pointer, so the clock must outlive this fake or be replaced before it goes.
void FakeWorkspace::set_clock(const Clock& clock) {
    std::lock_guard lock(mutex_);
    clock_ = &clock;
}

// Returns true when the full duration passed without stopping and false as soon as the destructor
// sets stopping_. A zero or negative duration only reports whether stopping has begun.
bool FakeWorkspace::wait_or_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    if (duration.count() <= 0)
        return !stopping_;
    return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void FakeWorkspace::handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.target;
    record.body = req.body;
    for (const auto& [name, value] : req.headers) {
        // The library's connection entries are dropped so that recorded headers hold only what the
        // client sent.
        if (!is_connection_note(name))
            record.headers.emplace_back(name, value);
    }
    FakeHandler handler;
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(record);
        // Lookup is by exact method and target; a HEAD request with no route of its own falls back
        // to the GET route for the same target.
        auto it = routes_.find({record.method, record.path});
        if (it == routes_.end() && record.method == "HEAD")
            it = routes_.find({"GET", record.path});
        if (it != routes_.end())
            handler = it->second.handler;
        observer = observer_;
    }
    const FakeReply reply =
        handler ? handler(record) : FakeReply::json(404, {{"error", "not_found"}});
    if (observer)
        observer(record, reply);
    if (reply.drop) {
        // The answer that follows cannot be written: the client gets not a byte of it.
        for (int fd : open_connection_sockets(req.remote_port))
            ::shutdown(fd, SHUT_RDWR);
        // The status is set only for the library; the socket is already shut down, so none of it
        // reaches the client.
        res.status = 500;
        return;
    }
    send(reply, res);
}

void FakeWorkspace::send(const FakeReply& reply, httplib::Response& res) {
    // A delay cut short by stopping answers 503 instead of the reply.
    if (!wait_or_stop(reply.delay_before_headers)) {
        res.status = 503;
        return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);
    // Plain replies use the library's ordinary fixed-length response. Any declared length, stall
    // or cut instead streams the body through a content provider.
    const bool plain = reply.framing == FakeReply::Framing::Length && !reply.declared_length &&
                       !reply.stall_after && !reply.cut_after;
    if (plain) {
        res.set_content(reply.body, reply.content_type);
        return;
    }

    // Writes the next chunk of the body at `offset`: 1 when a chunk went out, 0 when the body
    // is complete, -1 when the connection must close now.
    auto stalled = std::make_shared<bool>(false);
    // stalled is shared across the provider's repeated calls so the stall happens only once. Each
    // write stops at the next stall or cut offset and is at most 16,384 bytes. A 40,000-byte body
    // with stall_after 20,000 goes out as 16,384 and 3,616 bytes, waits, then 16,384 and 3,616
    // bytes.
    auto pump = [this, reply, stalled](std::size_t offset, httplib::DataSink& sink) -> int {
        // A cut at or before the current offset closes the connection without writing more.
        if (reply.cut_after && offset >= *reply.cut_after)
            return -1;
        if (reply.stall_after && !*stalled && offset >= *reply.stall_after) {
            *stalled = true;
            if (!wait_or_stop(reply.stall))
                return -1;
        }
        if (offset >= reply.body.size())
            return 0;
        std::size_t end = std::min(reply.body.size(), offset + 16'384);
        if (reply.cut_after && *reply.cut_after > offset)
            end = std::min(end, *reply.cut_after);
        if (reply.stall_after && !*stalled && *reply.stall_after > offset)
            end = std::min(end, *reply.stall_after);
        return sink.write(reply.body.data() + offset, end - offset) ? 1 : -1;
    };

    // In chunked framing, step 0 finishes the body with the final chunk, and step -1 makes the
    // provider return false, which aborts the response.
    if (reply.framing == FakeReply::Framing::Chunked) {
        res.set_chunked_content_provider(reply.content_type,
                                         [pump](std::size_t offset, httplib::DataSink& sink) {
                                             int step = pump(offset, sink);
                                             if (step == 0)
                                                 sink.done();
                                             return step >= 0;
                                         });
        return;
    }
    // The larger of declared_length and the body size is sent as the length: declared_length 100
    // with a 60-byte body announces 100 and writes 60, while a declared length below the body size
    // has no effect.
    const std::size_t length = std::max(reply.declared_length.value_or(0), reply.body.size());
    res.set_content_provider(length, reply.content_type,
                             [pump](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // A body shorter than its declared length ends here: the
                                 // connection closes.
                                 return pump(offset, sink) == 1;
                             });
}

}  // namespace bv::test
