/*
 * Serves the fake terminal with libmicrohttpd on its own polling thread. on_uri creates an
 * Exchange per request, on_request is called repeatedly as headers and body arrive and picks the
 * reply from the per-path queue, and on_completed frees the Exchange. Replies pass through
 * queue_reply, which builds either a copied buffer or a callback-driven body. The test thread and
 * the server thread share queues, log, credentials and held connections through mutex_.
 */
#include "peers/fake_terminal.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace bv::test {

// The state of one request, from its first line to its end.
struct FakeTerminal::Exchange {
    // target is the raw URI from on_uri, query included; body collects upload pieces; held marks a
    // request suspended by a hanging reply.
    std::string target;
    std::string body;
    bool headers_read = false;
    bool held = false;
};

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

enum MHD_DigestAuthAlgorithm algorithm_of(FakeDigest digest) {
    return digest == FakeDigest::md5 ? MHD_DIGEST_ALG_MD5 : MHD_DIGEST_ALG_SHA256;
}

struct BodySource {
    std::string body;
    bool chunked = false;
};

ssize_t read_body(void* cls, std::uint64_t pos, char* buffer, std::size_t max) {
    const auto* source = static_cast<const BodySource*>(cls);
    // Example: declared_length 100 with a 40-byte body sends 40 bytes, then this call at pos 40
    // returns the error and the connection closes.
    if (pos >= source->body.size()) {
        // Chunked: a clean end. Declared: short of the length, so the connection closes.
        return source->chunked ? MHD_CONTENT_READER_END_OF_STREAM
                               : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const std::size_t count = std::min<std::size_t>(max, source->body.size() - pos);
    std::memcpy(buffer, source->body.data() + pos, count);
    return static_cast<ssize_t>(count);
}

void free_body(void* cls) {
    delete static_cast<BodySource*>(cls);
}

MHD_Result queue_reply(MHD_Connection* connection, const TerminalReply& reply) {
    MHD_Response* response = nullptr;
    // A declared length or chunked body needs the callback reader; otherwise the body is copied,
    // so reply may go out of scope once queued.
    if (reply.declared_length || reply.chunked) {
        auto* source = new BodySource{reply.body, reply.chunked};
        const std::uint64_t size = reply.chunked ? MHD_SIZE_UNKNOWN : *reply.declared_length;
        response =
            MHD_create_response_from_callback(size, 16 * 1024, &read_body, source, &free_body);
        if (response == nullptr)
            delete source;
    } else {
        response = MHD_create_response_from_buffer(
            reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    }
    // A failed response creation returns MHD_NO, which ends the connection unanswered.
    if (response == nullptr)
        return MHD_NO;
    for (const auto& [name, value] : reply.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

TerminalReply status_reply(int status, std::string body) {
    TerminalReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    // A header with no value is kept with an empty string.
    headers->emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
}

}  // namespace

struct FakeTerminalAccess {
    // Its return value becomes the request's *context, which every later on_request call and
    // on_completed receive.
    static void* on_uri(void*, const char* uri, MHD_Connection*) {
        auto* exchange = new FakeTerminal::Exchange;
        exchange->target = uri != nullptr ? uri : "";
        return exchange;
    }

    static void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        // Frees the Exchange whether the request was answered, dropped or failed.
        delete static_cast<FakeTerminal::Exchange*>(*context);
        *context = nullptr;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char*, const char* upload_data,
                                 std::size_t* upload_size, void** context) {
        auto* fake = static_cast<FakeTerminal*>(cls);
        auto* exchange = static_cast<FakeTerminal::Exchange*>(*context);
        if (exchange == nullptr)
            return MHD_NO;
        // The first call comes with only the headers; it is acknowledged so the upload, if any,
        // follows.
        if (!exchange->headers_read) {
            exchange->headers_read = true;
            return MHD_YES;
        }
        // Each body piece is appended and marked consumed by zeroing *upload_size; the call with
        // no data left is the request's end.
        if (*upload_size != 0) {
            exchange->body.append(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (exchange->held) {
            // Released: the held request ends with a busy answer.
            exchange->held = false;
            return queue_reply(connection, status_reply(503, "released"));
        }

        TerminalRequest request;
        request.method = method;
        request.target = exchange->target;
        request.body = exchange->body;
        MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &request.headers);

        std::unique_lock lock(fake->mutex_);
        // Looked up by url, the path without query; operator[] leaves an empty queue for an
        // unknown path, which answers 404 and is still logged.
        auto& queue = fake->replies_[url];
        if (queue.empty()) {
            fake->log_.push_back(std::move(request));
            lock.unlock();
            return queue_reply(connection, status_reply(404, ""));
        }
        // Copied so it outlives pop_front and can take a made body without changing the queued
        // entry.
        TerminalReply reply = queue.front();
        if (reply.digest) {
            const int check = MHD_digest_auth_check2(
                connection, FakeTerminal::kRealm.data(), fake->username_.c_str(),
                fake->password_.c_str(), 300, algorithm_of(*reply.digest));
            request.digest_passed = check == MHD_YES;
            fake->log_.push_back(std::move(request));
            // A failed check returns before the queue is popped, so the same reply waits for the
            // retry; stale is signalled only for an invalid nonce, letting the client answer a
            // fresh nonce with the same credentials.
            if (check != MHD_YES) {
                lock.unlock();
                MHD_Response* response =
                    MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
                for (const std::string& challenge : reply.challenges_before)
                    MHD_add_response_header(response, "WWW-Authenticate", challenge.c_str());
                const MHD_Result queued = MHD_queue_auth_fail_response2(
                    connection, FakeTerminal::kRealm.data(), "0pq-test", response,
                    check == MHD_INVALID_NONCE ? MHD_YES : MHD_NO, algorithm_of(*reply.digest));
                MHD_destroy_response(response);
                return queued;
            }
        } else {
            fake->log_.push_back(std::move(request));
        }
        if (reply.make_body)
            reply.body = reply.make_body(fake->log_.back());
        // The last reply is never popped, so it answers every later request to the path.
        if (queue.size() > 1)
            queue.pop_front();
        // Once the destructor has set releasing_, a hanging reply is served at once instead of
        // being held, so nothing is suspended after the final release.
        if (reply.hang && !fake->releasing_) {
            exchange->held = true;
            fake->held_.push_back(connection);
            MHD_suspend_connection(connection);
            return MHD_YES;
        }
        lock.unlock();
        // drop returns MHD_NO, closing the connection without an answer.
        if (reply.drop)
            return MHD_NO;
        return queue_reply(connection, reply);
    }
};

std::optional<std::string> TerminalRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

TerminalReply TerminalReply::xml(std::string body) {
    TerminalReply reply;
    reply.body = std::move(body);
    reply.headers = {{"Content-Type", "application/xml"}};
    return reply;
}

TerminalReply TerminalReply::json(std::string body) {
    TerminalReply reply;
    reply.body = std::move(body);
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

FakeTerminal::FakeTerminal(std::string_view names)
    : certificates_(make_test_certificates_for_names("terminal.test", names)),
      username_("test-operator"),
      password_("not-a-real-password"),
      nonce_secret_(32, '\0') {
    // 32 random bytes seed libmicrohttpd's nonces; startup fails if OpenSSL cannot supply them.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce_secret_.data()),
                   static_cast<int>(nonce_secret_.size())) != 1)
        throw std::runtime_error("fake terminal: random bytes");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a port, read back below; callbacks run on the daemon's own
    // thread, hence mutex_, and suspend/resume is enabled for hanging replies.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_TLS | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr,
        nullptr, &FakeTerminalAccess::on_request, this, MHD_OPTION_SOCK_ADDR, &address,
        MHD_OPTION_HTTPS_MEM_KEY, certificates_.server_key_pem.c_str(), MHD_OPTION_HTTPS_MEM_CERT,
        certificates_.server_cert_pem.c_str(), MHD_OPTION_URI_LOG_CALLBACK,
        &FakeTerminalAccess::on_uri, this, MHD_OPTION_NOTIFY_COMPLETED,
        &FakeTerminalAccess::on_completed, this, MHD_OPTION_DIGEST_AUTH_RANDOM,
        nonce_secret_.size(), nonce_secret_.data(), MHD_OPTION_NONCE_NC_SIZE, 64u, MHD_OPTION_END);
    if (daemon_ == nullptr)
        throw std::runtime_error("fake terminal: the server did not start");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    if (info == nullptr || info->port == 0) {
        // The daemon is stopped before throwing since the destructor will not run.
        MHD_stop_daemon(daemon_);
        throw std::runtime_error("fake terminal: no port");
    }
    port_ = info->port;
}

FakeTerminal::~FakeTerminal() {
    {
        std::lock_guard lock(mutex_);
        // Set first so no request can be held after release_hangs empties the list.
        releasing_ = true;
    }
    release_hangs();
    MHD_stop_daemon(daemon_);
}

void FakeTerminal::set_credentials(std::string username, std::string password) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
    password_ = std::move(password);
}

void FakeTerminal::queue(std::string path, TerminalReply reply) {
    std::lock_guard lock(mutex_);
    replies_[std::move(path)].push_back(std::move(reply));
}

std::vector<TerminalRequest> FakeTerminal::requests() const {
    std::lock_guard lock(mutex_);
    // A copy, so the test can read it while the server keeps logging.
    return log_;
}

std::size_t FakeTerminal::hanging() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

void FakeTerminal::release_hangs() {
    std::vector<MHD_Connection*> held;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock, so each held connection is resumed once even if
        // release_hangs runs again.
        held.swap(held_);
    }
    for (MHD_Connection* connection : held)
        MHD_resume_connection(connection);
}

}  // namespace bv::test
