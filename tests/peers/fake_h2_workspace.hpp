// A small stand-in for a workspace that speaks HTTP/2: TLS on 127.0.0.1 whose certificate names
// the compiled-in workspace host (signed by a CA made for the test), with ALPN "h2" only, so a
// client that would fall back to HTTP/1.1 is refused. Every request is answered 200 with the JSON
// object {"answer": <method>}, unless a test asked for the next request to a path to be cut: the
// connection closed as the request arrives, or shut down with GOAWAY first. It keeps connections
// open between requests, counts them and the requests that arrived, and can close the open ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/workspace_client.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace bv::test {

class FakeH2Workspace {
  public:
    // How the next request to a path is met.
    enum class Cut {
        // Closed without a frame once the request is read (the server may have acted on it).
        close,
        // GOAWAY naming the streams before it as the last processed, then closed: the request
        // was refused unprocessed.
        goaway_refused,
        // GOAWAY naming the request's own stream as processed, then closed without an answer.
        goaway_unanswered,
    };

    FakeH2Workspace();
    ~FakeH2Workspace();
    FakeH2Workspace(const FakeH2Workspace&) = delete;
    FakeH2Workspace& operator=(const FakeH2Workspace&) = delete;

    std::shared_ptr<const core::WorkspaceClient> client() const;

    void cut_next(const std::string& path, Cut cut);
    // Connections accepted (TLS with "h2" agreed) so far.
    std::size_t connections() const;
    // Requests to the path that arrived whole, answered or cut.
    std::size_t arrivals(const std::string& path) const;
    // Closes every open connection, as a server ends idle kept connections.
    void close_connections();

  private:
    void accept_loop();
    void serve(int fd);

    SSL_CTX* context_ = nullptr;
    std::string ca_pem_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::vector<std::thread> servers_;
    std::vector<int> open_;
    std::map<std::string, Cut> cuts_;
    std::map<std::string, std::size_t> arrivals_;
};

}  // namespace bv::test
