#include "core/workspace_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/workspace_endpoints.hpp"
#include "identity.hpp"
#include "records/json_value.hpp"

namespace bv::core {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Idle transfers kept with their connections; one more that comes back is freed, closing its
// connection. Commands rarely talk to the workspace more than a few at a time.
constexpr std::size_t kIdleTransfersMax = 4;

}  // namespace

struct WorkspaceConnections {
    explicit WorkspaceConnections(std::string test_ca_pem);
    ~WorkspaceConnections();
    WorkspaceConnections(const WorkspaceConnections&) = delete;
    WorkspaceConnections& operator=(const WorkspaceConnections&) = delete;

    // The most recently used idle transfer (its connection is the likeliest to be open), or a new
    // one; null when none can be made.
    EasyHandle take();
    // Keeps a transfer whose last exchange ended cleanly, with its connection.
    void give_back(EasyHandle handle);
    // The trusted roots, parsed on first use and shared by every TLS connection of the client;
    // null when they cannot be read (no connection is then trusted).
    X509_STORE* trusted_roots();

    // TLS sessions and DNS answers, shared by every transfer under one lock per kind of data.
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  private:
    const std::string test_ca_pem_;
    std::mutex idle_mutex_;
    std::vector<EasyHandle> idle_;
    std::mutex roots_mutex_;
    X509_STORE* roots_ = nullptr;
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<WorkspaceConnections*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<WorkspaceConnections*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreDeleter>;

// The test CA alone.
Store roots_from_pem(const std::string& pem) {
    Store store(X509_STORE_new());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!store || !bio)
        return nullptr;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
    }
    if (added == 0)
        return nullptr;
    return store;
}

// What the HTTP library would trust by itself: its built-in CA bundle and CA folder. Like the
// library, a bundle or folder it names that cannot be read trusts nothing.
Store default_roots() {
    EasyHandle probe(curl_easy_init());
    if (!probe)
        return nullptr;
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    Store store(X509_STORE_new());
    if (!store)
        return nullptr;
    if (bundle == nullptr && folder == nullptr) {
        if (X509_STORE_set_default_paths(store.get()) != 1)
            return nullptr;
        return store;
    }
    if (bundle != nullptr && X509_STORE_load_file(store.get(), bundle) != 1)
        return nullptr;
    if (folder != nullptr && X509_STORE_load_path(store.get(), folder) != 1)
        return nullptr;
    return store;
}

// A certificate works out its extensions (CA flag, key usage, ...) the first time a chain check
// asks, and keeps them in the certificate. Done here, while the store is still this thread's own,
// so that the handshakes of many threads at once only ever read the shared roots.
void fill_extension_caches(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(cert, -1, 0);
    }
    ERR_clear_error();
}

// Installs the client's roots in each new TLS context in place of a fresh parse of them.
CURLcode install_roots(CURL*, void* ssl_ctx, void* user) {
    X509_STORE* roots = static_cast<WorkspaceConnections*>(user)->trusted_roots();
    if (roots == nullptr)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
    return CURLE_OK;
}

}  // namespace

WorkspaceConnections::WorkspaceConnections(std::string test_ca_pem)
    : test_ca_pem_(std::move(test_ca_pem)) {
    share = curl_share_init();
    if (share == nullptr)
        return;
    const bool ready =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_shared) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_shared) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ready) {
        curl_share_cleanup(share);
        share = nullptr;
    }
}

WorkspaceConnections::~WorkspaceConnections() {
    // Every transfer lets go of the share before the share goes.
    idle_.clear();
    if (share != nullptr)
        curl_share_cleanup(share);
    X509_STORE_free(roots_);
}

EasyHandle WorkspaceConnections::take() {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            EasyHandle handle = std::move(idle_.back());
            idle_.pop_back();
            return handle;
        }
    }
    return EasyHandle(curl_easy_init());
}

void WorkspaceConnections::give_back(EasyHandle handle) {
    if (!handle)
        return;
    {
        std::lock_guard lock(idle_mutex_);
        if (idle_.size() < kIdleTransfersMax) {
            idle_.push_back(std::move(handle));
            return;
        }
    }
    // Freed outside the lock: closing its connection may take a moment.
}

X509_STORE* WorkspaceConnections::trusted_roots() {
    std::lock_guard lock(roots_mutex_);
    if (roots_ == nullptr) {
        Store store = test_ca_pem_.empty() ? default_roots() : roots_from_pem(test_ca_pem_);
        // Reading certificates leaves the library's error queue filled on this thread; the TLS
        // handshake that follows must not mistake those entries for its own.
        ERR_clear_error();
        if (!store)
            return nullptr;  // read again for the next connection
        // As the HTTP library does with the roots it loads itself: an intermediate certificate
        // in the store counts as a trust anchor.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
        fill_extension_caches(store.get());
        roots_ = store.release();
    }
    return roots_;
}

namespace {

namespace sentence = workspace_sentence;

std::string workspace_origin() {
    return "https://" + std::string(identity::kWorkspaceHost);
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool path_allowed(std::string_view path) {
    return path.starts_with(kWorkspaceApiPrefix) && path.find("..") == std::string_view::npos &&
           path.find('#') == std::string_view::npos && path.find('?') == std::string_view::npos;
}

// A value that could end a header line or hide one (CR, LF, NUL, any other control byte) is
// refused before anything is sent, whoever supplied it.
bool header_value_allowed(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool method_allowed(std::string_view method) {
    if (method.empty())
        return false;
    for (unsigned char c : method) {
        if (!is_token_char(c))
            return false;
    }
    return true;
}

// The path goes into the URL as it stands: printable ASCII without spaces only.
bool url_path_allowed(std::string_view path) {
    for (unsigned char c : path) {
        if (c <= 0x20 || c >= 0x7f || c == '\\')
            return false;
    }
    return true;
}

struct Header {
    std::string name;
    // nullopt removes a header the library would otherwise add on its own.
    std::optional<std::string> value;
};

struct Transfer {
    CURL* handle = nullptr;
    bool headers_seen = false;
    bool cap_hit = false;
    std::string body;
    // A request that could change data goes out once per call.
    bool send_once = false;
    int attempts = 0;
};

// Called before each attempt to send the request. The HTTP library sends a request again by
// itself when a kept connection closes before any answer came back; by then the server may have
// acted on the first one, so a request that could change data is never sent a second time (the
// call then has no answer). A GET or HEAD may go again.
int on_attempt(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    ++transfer->attempts;
    if (transfer->send_once && transfer->attempts > 1)
        return CURL_PREREQFUNC_ABORT;
    return CURL_PREREQFUNC_OK;
}

// True when a request went out on a kept connection and that connection ended before any answer
// came back: closed, reset, or shut down with GOAWAY. Over HTTP/1.1 the HTTP library asks a request
// again by itself in that case (on_attempt above stops it for a write); over HTTP/2 it gives up
// with a stream or protocol error, so a GET or HEAD is asked again here, once, on a fresh
// connection. A time limit is not a lost connection: it is never asked again.
bool lost_kept_connection(CURL* handle, CURLcode result, const Transfer& transfer) {
    if (transfer.headers_seen || transfer.cap_hit)
        return false;
    switch (result) {
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        // What the library reports for an HTTP/2 stream that ended without an answer.
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            break;
        default:
            return false;
    }
    long opened = -1;
    return curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened == 0;
}

// A transfer of the client's pool, given back when the exchange is over. Only one whose exchange
// ended cleanly keeps its connection: after an error, a cut, a time limit or a refused body the
// connection is closed with the transfer, so nothing left of one answer can be read as the next.
class Lease {
  public:
    explicit Lease(WorkspaceConnections* pool)
        : pool_(pool), handle_(pool ? pool->take() : EasyHandle(curl_easy_init())) {}
    ~Lease() {
        if (pool_ && keep_ && handle_) {
            // Back to its defaults, keeping its connection: an idle transfer points at nothing
            // of the request it served (its header lists and buffers are gone by now).
            curl_easy_reset(handle_.get());
            pool_->give_back(std::move(handle_));
        }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    CURL* get() const { return handle_.get(); }
    void keep() { keep_ = true; }

  private:
    WorkspaceConnections* pool_;
    EasyHandle handle_;
    bool keep_ = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Trailers arrive here after the body; they are ignored.
    if (transfer->headers_seen)
        return length;
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        // An interim 1xx block is followed by the real answer.
        if (status >= 200)
            transfer->headers_seen = true;
        return length;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // A declared length is checked by the library before the body (CURLOPT_MAXFILESIZE); this
    // catches bodies that declare nothing (or less than they send) before the buffer grows past
    // the limit.
    if (transfer->body.size() + length > kWorkspaceResponseMax) {
        transfer->cap_hit = true;
        return 0;
    }
    transfer->body.append(data, length);
    return length;
}

// Runs one exchange. nullopt when no HTTP answer came back (nothing connected, TLS refused, a
// time limit before the status, or a value the client refuses).
std::optional<WorkspaceResponse> perform(const WorkspaceClient& client, std::string_view method,
                                         std::string_view path, const std::vector<Header>& headers,
                                         const std::optional<std::string>& body) {
    if (!method_allowed(method) || !url_path_allowed(path))
        return std::nullopt;
    // A body on GET or HEAD is refused like any other request the client cannot send.
    if (body && (method == "GET" || method == "HEAD"))
        return std::nullopt;
    for (const auto& header : headers) {
        if (header.value && !header_value_allowed(*header.value))
            return std::nullopt;
    }

    WorkspaceConnections* pool = client.connections.get();
    Lease easy(pool);
    if (!easy.get())
        return std::nullopt;
    CURL* h = easy.get();
    const auto& options = client.options;

    HeaderList list;
    auto add = [&list](const std::string& line) {
        // On failure the list so far stays intact and owned.
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr)
            return false;
        static_cast<void>(list.release());
        list.reset(head);
        return true;
    };
    for (const auto& header : headers) {
        // "Name;" sends a header with an empty value, "Name:" removes one.
        std::string line = header.name;
        if (!header.value)
            line += ':';
        else if (header.value->empty())
            line += ';';
        else
            line += ": " + *header.value;
        if (!add(line))
            return std::nullopt;
    }
    // No "Expect: 100-continue" round trip before a body.
    if (!add("Expect:"))
        return std::nullopt;

    const std::string url = workspace_origin() + std::string(path);
    const std::string method_text(method);
    std::string connect_to;
    HeaderList connect_list;
    Transfer transfer;
    transfer.handle = h;
    transfer.send_once = method != "GET" && method != "HEAD";

    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kWorkspaceUserAgent).c_str()));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options.request_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
    // The declared length is judged by the library that reads it, on the value it will use
    // ("+262145", blanks, trailing text and the last of several headers included): a length
    // over the limit ends the transfer before any body is read. A second reading of the header
    // here could disagree with the library's.
    set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(kWorkspaceResponseMax)));
    set(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_attempt));
    set(curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer));
    if (pool) {
        // One kept connection per transfer, always to the workspace origin.
        set(curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L));
        if (pool->share != nullptr)
            set(curl_easy_setopt(h, CURLOPT_SHARE, pool->share));
        // The roots come parsed from the client, not read again for each connection.
        set(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &install_roots));
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, pool));
    }

    if (method == "GET") {
        set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    } else if (method == "HEAD") {
        set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
    } else {
        if (method != "POST")
            set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str()));
        if (body || method == "POST") {
            const std::string& bytes = body ? *body : std::string();
            set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(bytes.size())));
            set(curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, bytes.c_str()));
        }
    }
    if (!pool && !options.test_ca_pem.empty()) {
        curl_blob blob{};
        blob.data = const_cast<char*>(options.test_ca_pem.data());
        blob.len = options.test_ca_pem.size();
        blob.flags = CURL_BLOB_COPY;
        set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    }
    if (options.test_loopback_port) {
        connect_to = std::string(identity::kWorkspaceHost) +
                     ":443:127.0.0.1:" + std::to_string(*options.test_loopback_port);
        connect_list.reset(curl_slist_append(nullptr, connect_to.c_str()));
        if (!connect_list)
            return std::nullopt;
        set(curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_list.get()));
        // A proxy from the environment would take the request off loopback.
        set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    }
    if (!ok)
        return std::nullopt;

    const auto started = std::chrono::steady_clock::now();
    CURLcode result = curl_easy_perform(h);
    if (!transfer.send_once && lost_kept_connection(h, result, transfer)) {
        // Within the time left of the request's own limit.
        const auto left =
            options.request_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started);
        if (left.count() > 0 && curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK) {
            transfer.body.clear();
            result = curl_easy_perform(h);
        }
    }

    WorkspaceResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (transfer.cap_hit || result == CURLE_FILESIZE_EXCEEDED) {
        response.over_limit = true;
        return response;
    }
    if (!transfer.headers_seen)
        return std::nullopt;
    if (result != CURLE_OK)
        response.interrupted = true;
    else
        easy.keep();
    response.body = std::move(transfer.body);
    return response;
}

std::string_view status_sentence(long status) {
    switch (status) {
        case 401:
            return sentence::kSignInAgain;
        case 403:
            return sentence::kForbidden;
        case 404:
            return sentence::kGone;
        case 409:
            return sentence::kConflict;
        case 422:
            return sentence::kUnprocessable;
        case 429:
            return sentence::kTooManyRequests;
        case 503:
            return sentence::kUnavailable;
        default:
            return sentence::kNotCompleted;
    }
}

std::optional<std::string> compact_json(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The CSRF step: a fresh token from the session endpoint for one cookie request.
std::expected<std::string, std::string> fetch_csrf_token(const WorkspaceClient& client,
                                                         const std::string& cookie) {
    // Cookie, then Origin; the empty Accept keeps the library's "*/*" off this GET.
    const std::vector<Header> headers = {
        {"Cookie", cookie},
        {"Origin", workspace_origin()},
        {"Accept", std::nullopt},
        {"Content-Type", std::nullopt},
    };
    auto response = perform(client, "GET", kWorkspaceSessionPath, headers, std::nullopt);
    if (!response)
        return message_error(sentence::kSessionUnverified);
    auto answer = read_workspace_response(*response);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    if (!answer->is_object())
        return message_error(sentence::kConfirmationUnavailable);
    auto token = answer->find("csrfToken");
    if (token == answer->end() || !token->is_string())
        return message_error(sentence::kConfirmationUnavailable);
    const auto& text = token->get_ref<const std::string&>();
    if (text.empty() || text.size() > kCsrfTokenMax)
        return message_error(sentence::kConfirmationUnavailable);
    return text;
}

}  // namespace

bool init_workspace_http() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

std::shared_ptr<const WorkspaceClient> make_workspace_client(WorkspaceClientOptions options) {
    init_workspace_http();
    auto connections = std::make_shared<WorkspaceConnections>(options.test_ca_pem);
    return std::make_shared<const WorkspaceClient>(
        WorkspaceClient{std::move(options), std::move(connections)});
}

WorkspaceResult read_workspace_response(const WorkspaceResponse& response) {
    if (response.over_limit)
        return workspace_message_error(sentence::kUnexpected);
    if (response.interrupted)
        return workspace_message_error(sentence::kInterrupted);
    if (response.status < 200 || response.status > 299)
        return workspace_message_error(status_sentence(response.status));
    auto value = records::parse_json_value(response.body);
    if (!value)
        return workspace_message_error(sentence::kUnexpected);
    return std::move(*value);
}

WorkspaceResult send_workspace_request(WorkspaceRequest request) {
    if (!path_allowed(request.path))
        return workspace_message_error(sentence::kUnsupported);
    if (!request.client)
        return workspace_message_error(sentence::kUnreachable);

    std::vector<Header> headers = {
        {"Origin", workspace_origin()},
        {"Accept", "application/json"},
    };
    if (request.cookie)
        headers.push_back({"Cookie", *request.cookie});

    if (request.cookie && request.method != "GET" && request.method != "HEAD") {
        auto token = fetch_csrf_token(*request.client, *request.cookie);
        if (!token)
            return std::unexpected(std::move(token.error()));
        headers.push_back({"X-CSRF-Token", std::move(*token)});
    }
    if (request.bearer)
        headers.push_back({"Authorization", "Bearer " + *request.bearer});

    std::optional<std::string> body;
    if (request.body) {
        body = compact_json(*request.body);
        if (!body)
            return workspace_message_error(sentence::kUnreachable);
        headers.push_back({"Content-Type", "application/json"});
    } else {
        // Keeps the library's form type off a POST without a body.
        headers.push_back({"Content-Type", std::nullopt});
    }

    auto response = perform(*request.client, request.method, request.path, headers, body);
    if (!response)
        return workspace_message_error(sentence::kUnreachable);
    return read_workspace_response(*response);
}

}  // namespace bv::core
