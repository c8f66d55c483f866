/*
 * Runs the fake HTTP/2 workspace. The constructor builds a TLS context and a loopback listener on
 * a kernel-chosen port, then starts an accepting thread that gives each connection its own thread
 * running serve. serve completes the handshake and drives an nghttp2 server session through the
 * callbacks below, which record each request's method and path and answer it once its stream ends.
 * The cut and arrival maps and the open descriptor list are shared under mutex_, so
 * close_connections and the destructor can end connections from outside.
 */
#include "peers/fake_h2_workspace.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "identity.hpp"
#include "peers/test_certs.hpp"

namespace bv::test {

namespace {

// ALPN wire form: a length byte followed by the protocol name, the only protocol this server
// offers.
constexpr unsigned char kH2[] = {2, 'h', '2'};

// Only "h2": a client that does not offer it is refused rather than served HTTP/1.1.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
    unsigned char* chosen = nullptr;
    // On overlap SSL_select_next_proto points chosen into the server's list; any other result
    // aborts the handshake with a fatal alert.
    if (SSL_select_next_proto(&chosen, out_length, kH2, sizeof kH2, in, in_length) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

struct Stream {
    std::string method;
    std::string path;
    std::string answer;
    std::size_t sent = 0;
};

struct Connection {
    SSL* ssl = nullptr;
    std::map<std::int32_t, Stream> streams;
    // Set once a request to cut arrived: its stream and how.
    std::optional<std::pair<std::int32_t, FakeH2Workspace::Cut>> cut;
    // Told each whole request; says whether to cut it.
    std::function<std::optional<FakeH2Workspace::Cut>(const Stream&)> arrived;
};

// Any SSL_write result of zero or less becomes a callback failure, which makes
// nghttp2_session_send fail and ends serve's loop.
ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                   void* user) {
    auto* connection = static_cast<Connection*>(user);
    const int written = SSL_write(connection->ssl, data, static_cast<int>(length));
    return written > 0 ? written : NGHTTP2_ERR_CALLBACK_FAILURE;
}

int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only a request's opening HEADERS starts a fresh Stream; trailing HEADERS on the same stream
    // keep the one already collected.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        static_cast<Connection*>(user)->streams[frame->hd.stream_id] = Stream{};
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void* user) {
    auto* connection = static_cast<Connection*>(user);
    auto stream = connection->streams.find(frame->hd.stream_id);
    // Headers for a stream with no entry are ignored, and of the rest only :method and :path are
    // kept.
    if (stream == connection->streams.end())
        return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":method")
        stream->second.method = text;
    else if (key == ":path")
        stream->second.path = text;
    return 0;
}

ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                    std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& stream = static_cast<Connection*>(user)->streams[stream_id];
    // Hands out the answer from the sent offset, at most length bytes, and flags EOF once all is
    // out: a 16-byte answer with length 16384 goes in one call with EOF set.
    const std::size_t count = std::min(length, stream.answer.size() - stream.sent);
    std::copy_n(stream.answer.data() + stream.sent, count, buffer);
    stream.sent += count;
    if (stream.sent == stream.answer.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* connection = static_cast<Connection*>(user);
    // A request is whole when a HEADERS or DATA frame carries END_STREAM; a body-less GET ends
    // with its HEADERS.
    const bool request_ends =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    auto found = connection->streams.find(frame->hd.stream_id);
    // Once a cut is set, further requests in the same read are neither counted nor answered;
    // serve's loop stops after this read.
    if (!request_ends || found == connection->streams.end() || connection->cut)
        return 0;
    Stream& stream = found->second;
    // arrived counts the request and consumes any cut queued for its path; a cut request never
    // gets a response submitted.
    if (auto cut = connection->arrived(stream)) {
        connection->cut = std::make_pair(frame->hd.stream_id, *cut);
        return 0;
    }
    // For GET the body is {"answer":"GET"}, 16 bytes, so content-length says 16.
    stream.answer = R"({"answer":")" + stream.method + "\"}";
    const std::string length = std::to_string(stream.answer.size());
    const std::array<nghttp2_nv, 3> headers = {{
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("200")), 7, 3,
         NGHTTP2_NV_FLAG_NONE},
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("content-type")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("application/json")), 12,
         16, NGHTTP2_NV_FLAG_NONE},
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("content-length")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(length.data())), 14,
         length.size(), NGHTTP2_NV_FLAG_NONE},
    }};
    nghttp2_data_provider provider{};
    provider.read_callback = &read_answer;
    // HEAD gets the same headers, content-length included, but no data provider, so the response
    // ends with its headers. A failed submit fails nghttp2_session_mem_recv.
    return nghttp2_submit_response(session, frame->hd.stream_id, headers.data(), headers.size(),
                                   stream.method == "HEAD" ? nullptr : &provider) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
}

struct SessionFree {
    void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

}  // namespace

FakeH2Workspace::FakeH2Workspace() {
    // A write to a connection the client already closed fails rather than ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The certificates name the compiled-in workspace host; ca_pem_ is kept so client() can trust
    // them.
    const TestCertificates certs = make_test_certificates(identity::kWorkspaceHost);
    ca_pem_ = certs.ca_pem;
    context_ = SSL_CTX_new(TLS_server_method());
    const ServerIdentity identity = read_server_identity(certs);
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context_, identity.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, identity.key.get()) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("fake HTTP/2 workspace: TLS context");
    }
    SSL_CTX_set_alpn_select_cb(context_, &select_h2, nullptr);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the value-initialised address, so bind takes a free port, which
    // getsockname reads back into address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener_ >= 0)
            ::close(listener_);
        SSL_CTX_free(context_);
        throw std::runtime_error("fake HTTP/2 workspace: listening socket");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeH2Workspace::~FakeH2Workspace() {
    // stopping_ is set before the shutdown so the woken accept4 ends the loop instead of retrying.
    stopping_ = true;
    // Wakes the blocked accept.
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // Shutting each open connection makes its blocked SSL_read return, letting its serve thread
    // finish.
    close_connections();
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(mutex_);
        // Joined without holding mutex_, because each serve thread takes mutex_ on its way out; no
        // thread is added once the acceptor is joined.
        servers.swap(servers_);
    }
    for (auto& server : servers)
        server.join();
    SSL_CTX_free(context_);
}

std::shared_ptr<const core::WorkspaceClient> FakeH2Workspace::client() const {
    core::WorkspaceClientOptions options;
    options.connect_timeout = std::chrono::seconds(2);
    options.request_timeout = std::chrono::seconds(5);
    options.test_ca_pem = ca_pem_;
    options.test_loopback_port = port_;
    return core::make_workspace_client(std::move(options));
}

void FakeH2Workspace::cut_next(const std::string& path, Cut cut) {
    std::lock_guard lock(mutex_);
    // Replaces any pending cut for the same path; only the next arrival to that path consumes it.
    cuts_[path] = cut;
}

std::size_t FakeH2Workspace::connections() const {
    return connections_.load();
}

std::size_t FakeH2Workspace::arrivals(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(path);
    return found == arrivals_.end() ? 0 : found->second;
}

void FakeH2Workspace::close_connections() {
    // Each connection's thread sees its end and closes the socket itself, under the lock, so a
    // descriptor listed here is still the connection's.
    std::lock_guard lock(mutex_);
    for (int fd : open_)
        ::shutdown(fd, SHUT_RDWR);
}

void FakeH2Workspace::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR and ECONNABORTED are retried; any other failure, or the shutdown during
            // destruction, ends the loop.
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        // The descriptor is listed and its thread stored under one lock, so close_connections and
        // the destructor see every connection that has a thread.
        open_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeH2Workspace::serve(int fd) {
    Connection connection;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_), &SSL_free);
    connection.ssl = ssl.get();
    connection.arrived = [this](const Stream& stream) -> std::optional<Cut> {
        std::lock_guard lock(mutex_);
        // The arrival is counted before the cut check, so a cut request still shows in arrivals().
        ++arrivals_[stream.path];
        auto cut = cuts_.find(stream.path);
        if (cut == cuts_.end())
            return std::nullopt;
        const Cut how = cut->second;
        cuts_.erase(cut);
        return how;
    };

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session* raw = nullptr;
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1 &&
        nghttp2_session_callbacks_new(&callbacks) == 0) {
        nghttp2_session_callbacks_set_send_callback(callbacks, &send_bytes);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame);
        if (nghttp2_session_server_new(&raw, callbacks, &connection) != 0)
            raw = nullptr;
        nghttp2_session_callbacks_del(callbacks);
    }
    // raw stays null if the handshake or any setup step failed; the connection then just closes,
    // uncounted.
    std::unique_ptr<nghttp2_session, SessionFree> session(raw);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16}};
    // The server SETTINGS allow 16 concurrent streams; connections_ counts only connections that
    // got this far.
    if (session && nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings, 1) == 0) {
        ++connections_;
        std::array<std::uint8_t, 16384> buffer{};
        // Each pass flushes what nghttp2 queued, then blocks on one TLS read. The loop ends on a
        // send or receive error, a pending cut, a closed socket, or a session wanting neither read
        // nor write.
        while (nghttp2_session_send(session.get()) == 0 && !connection.cut &&
               (nghttp2_session_want_read(session.get()) ||
                nghttp2_session_want_write(session.get()))) {
            const int read = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (read <= 0 || nghttp2_session_mem_recv(session.get(), buffer.data(),
                                                      static_cast<std::size_t>(read)) < 0)
                break;
        }
        if (connection.cut && connection.cut->second != Cut::close) {
            const std::int32_t stream = connection.cut->first;
            const std::int32_t last =
                connection.cut->second == Cut::goaway_refused ? std::max(stream - 2, 0) : stream;
            nghttp2_submit_goaway(session.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr,
                                  0);
            // The GOAWAY is flushed once; Cut::close skips it and the connection closes with no
            // frame.
            nghttp2_session_send(session.get());
        }
    }
    // The session goes first since it holds a pointer to connection; the fd leaves open_ and is
    // closed under the lock.
    session.reset();
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ssl.reset();
    ::close(fd);
}

}  // namespace bv::test
