// An in-process stand-in for an access-control terminal: an HTTPS server (libmicrohttpd over TLS)
// on 127.0.0.1 whose certificate, signed by a CA made for the test, names the terminal's private
// addresses. The client under test trusts it only through the setup's CA text and reaches it only
// through its loopback socket rewrite.
//
// Tests queue replies per path (the last reply of a queue repeats), read back every request, and
// can ask for libmicrohttpd's own Digest check: such a reply answers 401 with a fresh challenge
// until a request carries a valid answer, and only then is served. A reply can also hang until it
// is released; every hang is released before the server stops, whatever the test did.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/test_certs.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace bv::test {

struct TerminalRequest {
    std::string method;
    std::string target;  // the request target as sent, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // For replies that asked for the Digest check: whether this request passed it.
    std::optional<bool> digest_passed;

    std::optional<std::string> header(std::string_view name) const;
};

enum class FakeDigest { md5, sha256 };

struct TerminalReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Declares this Content-Length, sends the body (shorter or not), then closes the connection.
    std::optional<std::uint64_t> declared_length;
    // Sends the body chunked, without any declared length.
    bool chunked = false;
    // Served only to a request whose Digest answer libmicrohttpd accepts.
    std::optional<FakeDigest> digest;
    // With `digest`: "WWW-Authenticate" values sent, in this order, before libmicrohttpd's own
    // challenge in each refusal.
    std::vector<std::string> challenges_before;
    // Holds the request, before any header, until release_hangs() or the server stops.
    bool hang = false;
    // Closes the connection without answering.
    bool drop = false;
    // When set, makes the body from the request once it is to be served (after any Digest
    // check), in place of `body`.
    std::function<std::string(const TerminalRequest&)> make_body;

    static TerminalReply xml(std::string body);
    static TerminalReply json(std::string body);
};

class FakeTerminal {
  public:
    // `names`: the leaf certificate's subject alternative names in OpenSSL's form.
    explicit FakeTerminal(std::string_view names = "IP:192.168.1.20,IP:fd00::5");
    ~FakeTerminal();
    FakeTerminal(const FakeTerminal&) = delete;
    FakeTerminal& operator=(const FakeTerminal&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& ca_pem() const { return certificates_.ca_pem; }

    // The sign-in that the Digest check accepts.
    void set_credentials(std::string username, std::string password);
    static constexpr std::string_view kRealm = "terminal@test";

    // `path` without the query.
    void queue(std::string path, TerminalReply reply);
    std::vector<TerminalRequest> requests() const;

    // The number of requests currently held by a hanging reply.
    std::size_t hanging() const;
    void release_hangs();

    struct Exchange;

  private:
    friend struct FakeTerminalAccess;

    TestCertificates certificates_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
    std::string username_;
    std::string password_;
    // Secret bytes for libmicrohttpd's nonces; must outlive the daemon.
    std::string nonce_secret_;

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<TerminalReply>> replies_;
    std::vector<TerminalRequest> log_;
    std::vector<MHD_Connection*> held_;
    bool releasing_ = false;
};

}  // namespace bv::test
