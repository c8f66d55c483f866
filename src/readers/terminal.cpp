/*
 * Sends HTTPS GET and POST requests to a terminal whose setup has been checked, answering its
 * Digest challenges, and reads back a whole 2xx body or a sentence. `build_terminal_client` checks
 * the setup and any saved CA text and makes a curl multi handle, which every send of that client
 * and its copies shares. `make_terminal_guard` fixes one deadline, and every send under that guard
 * checks it together with the workspace generation. `send_terminal_request` sends once without
 * credentials, then answers each 401 challenge up to `kDigestAnswersMax` times. The header
 * callback judges each answer when its headers end, so no non-2xx body and no body declared too
 * long is ever read.
 */
#include "readers/terminal.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "core/workspace_client.hpp"
#include "records/json_value.hpp"
#include "records/text_rules.hpp"

namespace bv::readers {

// The transfers' shared state of one client: a multi handle, so the sends of one command may
// reuse a connection, and nothing survives the client.
struct TerminalTransport {
    // Set by `build_terminal_client`; `send_terminal_request` refuses a client whose transport or
    // multi handle is null.
    CURLM* multi = nullptr;
    // The transport is held by a shared_ptr, so the multi handle is cleaned up when the last
    // client holding it is dropped.
    ~TerminalTransport() {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
};

namespace {

namespace sentence = terminal_sentence;

// ---------------------------------------------------------------------------------------------
// The CA text rules.

std::size_t count_of(std::string_view text, std::string_view what) {
    // Counts non-overlapping matches, because the search resumes past each one: "ab" in "ababab"
    // counts 3.
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++count;
    return count;
}

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads only the first PEM certificate of the text; null when the text is too long, the memory BIO
// cannot be made, or no certificate parses.
X509Ptr read_pem_certificate(std::string_view pem) {
    // BIO_new_mem_buf takes an int length, so text longer than INT_MAX cannot be handed to it.
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio)
        return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The certificate reads and can be added to a TLS store beside other roots.
bool usable_root(std::string_view pem) {
    X509Ptr cert = read_pem_certificate(pem);
    if (!cert)
        return false;
    // A fresh store that is thrown away afterwards; it only proves that OpenSSL accepts the
    // certificate as a store entry.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    return store && X509_STORE_add_cert(store.get(), cert.get()) == 1;
}

// The checks run from cheapest to costliest: size and key material first (kCaOnly), then the PEM
// shape (kCaPem), then parsing (kCaInvalid).
std::expected<void, std::string> check_ca_text(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    // Text that mentions a private key anywhere is refused, even when it also holds a valid
    // certificate.
    if (text.size() > kTerminalCaMax || text.find("PRIVATE KEY") != std::string_view::npos)
        return terminal_failure(sentence::kCaOnly);
    const std::string_view trimmed = records::trim_white_space(text);
    // After trimming, the text must open and close with the markers and hold exactly one of each,
    // so a chain of two certificates is refused.
    if (!trimmed.starts_with(begin) || !trimmed.ends_with(end) || count_of(trimmed, begin) != 1 ||
        count_of(trimmed, end) != 1) {
        return terminal_failure(sentence::kCaPem);
    }
    if (!usable_root(trimmed))
        return terminal_failure(sentence::kCaInvalid);
    return {};
}

// ---------------------------------------------------------------------------------------------
// One send.

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// `lower_prefix` must already be lower case, since only the line is lowered: "WWW-Authenticate:
// Digest" matches "www-authenticate:".
bool iequals_prefix(std::string_view line, std::string_view lower_prefix) {
    if (line.size() < lower_prefix.size())
        return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(line[i]) != lower_prefix[i])
            return false;
    }
    return true;
}

// Trailing CR and LF are removed too, since curl hands each header line over with its line ending:
// " Digest realm=x\r\n" gives "Digest realm=x".
std::string_view strip_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Visible ASCII, spaces and tabs: anything else makes a challenge header unreadable as text.
bool header_text(std::string_view value) {
    // Bytes of 0x80 and above also fail, so a challenge holding UTF-8 reads as unreadable.
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
}

// No CR, LF, NUL or other control byte in a value the client sends.
bool header_value_allowed(std::string_view value) {
    // Guards the Authorization line against CR, LF or NUL, which could split or cut the header.
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

// One transfer's state, filled by `on_header` and `on_body` and read by `send_once` once the
// transfer ends.
struct SendState {
    CURL* easy = nullptr;
    // Set when a final (status 200 or above) header block ends; header lines that come after it
    // are trailers.
    bool headers_done = false;
    long status = 0;
    // The WWW-Authenticate headers of the final answer, in order; one that does not read as text
    // spoils them all.
    std::vector<std::string> challenges;
    bool challenge_unreadable = false;
    // Set by a Content-Length above kTerminalResponseMax in the current header block; acted on
    // only if that block turns out to be a 2xx answer.
    bool declared_too_much = false;
    // Set for an answer above 299, whose transfer is stopped before its body.
    bool stopped_at_headers = false;
    // Set when a 2xx body is refused, either by its declared length or by the bytes actually read.
    bool cap_hit = false;
    std::string body;
};

// Returning any count other than `length` makes curl abort the transfer; that is how an answer is
// stopped at its headers, and `send_once` then reads these flags rather than the curl code.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SendState*>(user);
    const std::size_t length = size * count;
    if (state->headers_done)
        return length;  // trailers
    const std::string_view line(data, length);
    // Each status line starts a new block, so the challenges and the declared length of an interim
    // 1xx answer never carry over to the final one.
    if (line.starts_with("HTTP/")) {
        // A new answer block (after an interim 1xx): its own headers only.
        state->challenges.clear();
        state->challenge_unreadable = false;
        state->declared_too_much = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(state->easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim 1xx block ends here without ending the headers; the next status line starts
        // the final block.
        if (status < 200)
            return length;
        state->headers_done = true;
        state->status = status;
        // The answer is judged here: nothing of a non-2xx body, nor of a body declared too
        // long, is read.
        if (status > 299) {
            // A 3xx, 4xx or 5xx answer stops the transfer here, so its body is never received.
            state->stopped_at_headers = true;
            return 0;
        }
        if (state->declared_too_much) {
            state->cap_hit = true;
            return 0;
        }
        return length;
    }
    // 17 is the length of "www-authenticate:"; an unreadable value spoils every challenge of this
    // block, not just itself.
    if (iequals_prefix(line, "www-authenticate:")) {
        const std::string_view value = strip_ows(line.substr(17));
        if (header_text(value))
            state->challenges.emplace_back(value);
        else
            state->challenge_unreadable = true;
        return length;
    }
    // 15 is the length of "content-length:".
    if (iequals_prefix(line, "content-length:")) {
        const std::string_view value = strip_ows(line.substr(15));
        // Only an all-digit value is judged; "-1" or "12a" is ignored and the cap in `on_body`
        // still holds.
        if (!value.empty() && std::all_of(value.begin(), value.end(), is_ascii_digit)) {
            std::uint64_t declared = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
            // A length too large for 64 bits counts as too much, just as one above the cap does.
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && declared > kTerminalResponseMax))
                state->declared_too_much = true;
        }
    }
    return length;
}

// Refuses the chunk that would push the body past the cap: with cap minus 10 bytes held, a 20-byte
// chunk aborts the transfer and nothing of it is kept.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<SendState*>(user);
    const std::size_t length = size * count;
    if (state->body.size() + length > kTerminalResponseMax) {
        state->cap_hit = true;
        return 0;
    }
    state->body.append(data, length);
    return length;
}

std::size_t store_size(X509_STORE* store) {
    return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

// Tests only: reports the store as the certificate is verified, then verifies as usual.
int verify_and_observe(X509_STORE_CTX* store_context, void* user) {
    // Used only when the test store observer is set; it reports the store's object count and then
    // verifies as OpenSSL would.
    const auto* client = static_cast<const TerminalClient*>(user);
    client->options.test_store_observer(store_size(X509_STORE_CTX_get0_store(store_context)));
    return X509_verify_cert(store_context);
}

// Adds the saved CA to this connection's own TLS context. The library loads its default roots
// into the same store afterwards, so the CA sits beside them and goes away with the context.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
    // Runs for each new TLS context, so the saved CA is parsed again on each connection.
    const auto* client = static_cast<const TerminalClient*>(user);
    if (!client->ca_certificate_pem)
        return CURLE_OK;
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    X509Ptr cert = read_pem_certificate(*client->ca_certificate_pem);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    // If the CA cannot be added, the connection fails with CURLE_SSL_CERTPROBLEM instead of going
    // on with the default roots only.
    if (!cert || store == nullptr || X509_STORE_add_cert(store, cert.get()) != 1)
        return CURLE_SSL_CERTPROBLEM;
    if (client->options.test_store_observer)
        SSL_CTX_set_cert_verify_callback(context, &verify_and_observe,
                                         const_cast<TerminalClient*>(client));
    return CURLE_OK;
}

curl_socket_t open_loopback(void* user, curlsocktype purpose, curl_sockaddr* address) {
    const auto port = *static_cast<const std::uint16_t*>(user);
    // Only the main connection socket of an IPv4 or IPv6 address is replaced; any other purpose or
    // family is refused.
    if (purpose != CURLSOCKTYPE_IPCXN ||
        (address->family != AF_INET && address->family != AF_INET6)) {
        return CURL_SOCKET_BAD;
    }
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_assert(sizeof(loopback) <= sizeof(address->addr));
    std::memcpy(&address->addr, &loopback, sizeof(loopback));
    address->family = AF_INET;
    address->addrlen = sizeof(loopback);
    // SOCK_CLOEXEC keeps the socket from passing to a program that a child process runs.
    return socket(AF_INET, address->socktype | SOCK_CLOEXEC, address->protocol);
}

enum class SendEnd {
    no_response,  // nothing usable before a status: connection, TLS, time-out, refused value
    status,       // a non-2xx answer, judged at its headers
    too_much,     // a 2xx body over the cap, declared or read
    interrupted,  // a 2xx body that did not arrive whole
    body,         // a whole 2xx body
};

struct SendResult {
    SendEnd end = SendEnd::no_response;
    long status = 0;
    // The WWW-Authenticate header values; none when absent or unreadable.
    std::vector<std::string> challenges;
    std::string body;
};

// Runs one transfer inside the guarded wait.
std::expected<SendResult, std::string> send_once(const TerminalGuard& guard,
                                                 const TerminalClient& client,
                                                 std::string_view method, const std::string& url,
                                                 const std::string& body,
                                                 const std::optional<std::string>& authorization) {
    // The result starts as no_response, so each early return below means nothing was sent; an
    // authorization value holding a control byte ends up that way too.
    SendResult result;
    if (authorization && !header_value_allowed(*authorization))
        return result;
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy)
        return result;
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, ListFree> headers;
    // Release comes before reset because curl_slist_append may return the same head; on failure
    // the old list stays owned and is freed.
    const auto add = [&headers](const std::string& line) {
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (head == nullptr)
            return false;
        static_cast<void>(headers.release());
        headers.reset(head);
        return true;
    };
    bool ok = add("Accept: application/json, application/xml");
    if (authorization)
        ok = ok && add("Authorization: " + *authorization);
    // A body always has its type; without one the library must not add a form type.
    ok = ok && add(body.empty() ? "Content-Type:" : "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before a body.
    ok = ok && add("Expect:");
    if (!ok)
        return result;

    SendState state;
    state.easy = h;
    // The first failed option sticks: the later calls still run, but `ok` stays false and the
    // transfer is never started.
    const auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    // An empty proxy also turns off the proxy environment variables.
    set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(client.options.connect_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(client.options.request_timeout.count())));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
    set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &state));
    set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &state));
    // The size is set before the copy, so curl copies exactly `body.size()` bytes.
    if (method == "POST") {
        set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
        set(curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()));
    } else {
        set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    }
    // Without a saved CA, only the library's default roots verify the terminal.
    if (client.ca_certificate_pem) {
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
        set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &client));
    }
    if (client.options.test_loopback_port) {
        set(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback));
        set(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*client.options.test_loopback_port));
    }
    if (!ok)
        return result;

    CURLM* multi = client.transport->multi;
    if (curl_multi_add_handle(multi, h) != CURLM_OK)
        return result;
    // Declared after `easy`, so it is destroyed first: the easy handle leaves the shared multi
    // handle on every exit, including the guard's returns, before it is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, h};

    std::optional<CURLcode> done;
    // Each pass checks the workspace generation and the deadline before doing more work, so a
    // stale workspace or a spent budget stops the transfer within one poll wait.
    while (!done) {
        if (auto current = core::require_workspace_generation(guard.desktop, guard.generation);
            !current) {
            return std::unexpected(std::move(current.error()));
        }
        // A check exactly at the deadline counts as reached.
        if (guard.clock.monotonic() >= guard.deadline)
            return terminal_failure(sentence::kTimedOut);
        int running = 0;
        // A multi-handle failure ends the wait as a failed transfer; the state flags below still
        // decide the result.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            done = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        // Drains every pending message, keeping only this handle's completion.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h)
                done = message->data.result;
        }
        if (done)
            break;
        // The wait is held between 1 ms and kTerminalRepoll: a guard repoll of 0 waits 1 ms.
        const auto wait = std::max<std::chrono::milliseconds::rep>(
            1, std::min(guard.repoll, kTerminalRepoll).count());
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
    }

    // Checked before `cap_hit`, because both flags come from aborted transfers whose curl code is
    // an error either way.
    if (state.stopped_at_headers) {
        result.end = SendEnd::status;
        result.status = state.status;
        if (!state.challenge_unreadable)
            result.challenges = std::move(state.challenges);
    } else if (state.cap_hit) {
        result.end = SendEnd::too_much;
    } else if (!state.headers_done) {
        result.end = SendEnd::no_response;
    } else if (*done != CURLE_OK) {
        result.end = SendEnd::interrupted;
    } else {
        result.end = SendEnd::body;
        result.status = state.status;
        result.body = std::move(state.body);
    }
    return result;
}

// Only statuses above 299 reach this; since redirects are not followed, any 3xx gives kRedirected.
std::string_view status_sentence(long status) {
    if (status >= 300 && status <= 399)
        return sentence::kRedirected;
    switch (status) {
        case 401:
        case 403:
            return sentence::kSignInRefused;
        case 404:
        case 405:
            return sentence::kNoIsapi;
        case 429:
        case 503:
            return sentence::kBusy;
        default:
            return sentence::kNotCompleted;
    }
}

}  // namespace

std::string terminal_ca_invalid_error() {
    return std::string(sentence::kCaInvalid);
}

// Checks the address first, then the ids and the text limits, then any CA text, and answers the
// checked address.
std::expected<TerminalAddress, std::string> validate_terminal_setup(
    const records::TerminalSetup& setup) {
    auto address = validate_terminal_address(setup.address);
    if (!address)
        return address;
    // An expected serial is optional, but when present it must meet the same text rules.
    if (setup.device_id.is_nil() || setup.branch_id.is_nil() ||
        !is_valid_terminal_text(setup.username, kTerminalUsernameMax) ||
        !is_valid_terminal_text(setup.password, kTerminalPasswordMax) ||
        (setup.expected_serial &&
         !is_valid_terminal_text(*setup.expected_serial, kTerminalSerialMax))) {
        return terminal_failure(sentence::kSetupDetails);
    }
    if (setup.ca_certificate_pem) {
        if (auto ca = check_ca_text(*setup.ca_certificate_pem); !ca)
            return std::unexpected(std::move(ca.error()));
    }
    return address;
}

// Checks the setup again, makes sure HTTP is prepared for the workspace, and makes the multi
// handle that this client's sends share.
std::expected<TerminalClient, std::string> build_terminal_client(
    const records::TerminalSetup& setup, TerminalClientOptions options) {
    auto address = validate_terminal_setup(setup);
    if (!address)
        return std::unexpected(std::move(address.error()));
    // The text as stored is read again; the TLS context reads it once more per connection.
    if (setup.ca_certificate_pem && !usable_root(*setup.ca_certificate_pem))
        return terminal_failure(sentence::kCaInvalid);
    if (!core::init_workspace_http())
        return terminal_failure(sentence::kClientUnprepared);
    auto transport = std::make_shared<TerminalTransport>();
    transport->multi = curl_multi_init();
    if (transport->multi == nullptr)
        return terminal_failure(sentence::kClientUnprepared);
    return TerminalClient{std::move(*address), setup.ca_certificate_pem, std::move(options),
                          std::move(transport)};
}

// The deadline is fixed once as now plus the budget, so every send made under this guard, digest
// retries included, shares that one budget.
TerminalGuard make_terminal_guard(const core::Desktop& desktop, std::uint64_t generation,
                                  const Clock& clock, std::chrono::nanoseconds budget) {
    return TerminalGuard{desktop, generation, clock, clock.monotonic() + budget};
}

// A given cnonce is used as it is, otherwise a new one is made; an empty cnonce is refused as
// unsupported.
std::expected<std::string, std::string> answer_digest_challenge(
    const records::TerminalSetup& setup, std::span<const std::string> challenges,
    std::string_view method, std::string_view path, std::string_view body,
    const std::optional<std::string>& cnonce) {
    // Copied into views because `read_digest_challenges` takes string views.
    const std::vector<std::string_view> headers(challenges.begin(), challenges.end());
    auto parsed = read_digest_challenges(headers);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const bool post = method == "POST";
    const std::string nonce = cnonce ? *cnonce : new_digest_cnonce();
    if (nonce.empty())
        return terminal_failure(digest_sentence::kUnsupported);
    // The body enters the digest only for POST; GET is signed with an empty body.
    return digest_authorization(*parsed,
                                DigestRequest{setup.username, setup.password, post ? "POST" : "GET",
                                              path, post ? body : std::string_view()},
                                nonce);
}

// Only the three known paths are accepted, and a GET must have no body.
std::expected<std::string, std::string> send_terminal_request(
    const TerminalGuard& guard, const TerminalClient& client, const records::TerminalSetup& setup,
    std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body) {
    if ((path != kDeviceInfoPath && path != kCapabilitiesPath && path != kAcsEventPath) ||
        (method != "GET" && method != "POST") || (method == "GET" && body)) {
        return terminal_failure(sentence::kUnsupportedQuery);
    }
    // The setup is checked again on every request, not only when the client was built.
    auto address = validate_terminal_setup(setup);
    if (!address)
        return std::unexpected(std::move(address.error()));
    if (!client.transport || client.transport->multi == nullptr)
        return terminal_failure(sentence::kClientUnprepared);
    const std::string url = address->base_url + std::string(path.substr(1));

    std::string bytes;
    if (body) {
        try {
            // The strict handler throws on invalid UTF-8, which turns into kInvalidQuery instead
            // of sending bytes that have been altered.
            bytes = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            return terminal_failure(sentence::kInvalidQuery);
        }
    }

    auto sent = send_once(guard, client, method, url, bytes, std::nullopt);
    if (!sent)
        return std::unexpected(std::move(sent.error()));
    if (sent->end == SendEnd::no_response)
        return terminal_failure(sentence::kUnreachable);
    // Each 401 that carries challenges is answered once more, up to kDigestAnswersMax answers; a
    // 401 still standing after that falls to `status_sentence` and reads as kSignInRefused.
    for (int answers = 0; answers < kDigestAnswersMax; ++answers) {
        if (sent->end != SendEnd::status || sent->status != 401)
            break;
        if (sent->challenges.empty())
            return terminal_failure(sentence::kNoChallenge);
        auto authorization = answer_digest_challenge(setup, sent->challenges, method, path, bytes,
                                                     client.options.test_cnonce);
        if (!authorization)
            return std::unexpected(std::move(authorization.error()));
        sent = send_once(guard, client, method, url, bytes, *authorization);
        if (!sent)
            return std::unexpected(std::move(sent.error()));
        // A refused authorization value also comes back as no_response, so it reads as an
        // interrupted sign-in.
        if (sent->end == SendEnd::no_response)
            return terminal_failure(sentence::kSignInInterrupted);
    }

    switch (sent->end) {
        case SendEnd::status:
            return terminal_failure(status_sentence(sent->status));
        case SendEnd::too_much:
            return terminal_failure(sentence::kTooMuchData);
        case SendEnd::interrupted:
            return terminal_failure(sentence::kResponseInterrupted);
        case SendEnd::body:
            return std::move(sent->body);
        // Already turned into a sentence above; kept so that the switch covers every end.
        case SendEnd::no_response:
            break;
    }
    return terminal_failure(sentence::kUnreachable);
}

std::expected<TerminalIdentity, std::string> fetch_terminal_identity(
    const TerminalGuard& guard, const TerminalClient& client, const records::TerminalSetup& setup) {
    auto body = send_terminal_request(guard, client, setup, "GET", kDeviceInfoPath, std::nullopt);
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto identity = parse_device_info_xml(*body);
    if (!identity)
        return identity;
    // The terminal answered but is not the one whose serial was saved.
    if (setup.expected_serial && *setup.expected_serial != identity->serial_number)
        return terminal_failure(sentence::kDifferentTerminal);
    return identity;
}

// Builds its own client, so the identity and capability requests share one transport and one guard
// budget.
std::expected<TerminalIdentity, std::string> fetch_terminal_capabilities(
    const TerminalGuard& guard, const records::TerminalSetup& setup,
    TerminalClientOptions options) {
    auto client = build_terminal_client(setup, std::move(options));
    if (!client)
        return std::unexpected(std::move(client.error()));
    auto identity = fetch_terminal_identity(guard, *client, setup);
    if (!identity)
        return identity;
    auto body =
        send_terminal_request(guard, *client, setup, "GET", kCapabilitiesPath, std::nullopt);
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto value = records::parse_json_value(*body);
    if (!value)
        return terminal_failure(sentence::kCapabilitiesInvalid);
    // The member at "/AcsEvent/AcsEventCond/maxResults", whatever its value.
    const nlohmann::json* node = &*value;
    // Each step must be an object holding the next key; a missing key or a non-object at any level
    // means the terminal offers no event search.
    for (const char* key : {"AcsEvent", "AcsEventCond", "maxResults"}) {
        if (!node->is_object())
            return terminal_failure(sentence::kNoEventSearch);
        auto member = node->find(key);
        if (member == node->end())
            return terminal_failure(sentence::kNoEventSearch);
        node = &*member;
    }
    // The capabilities only gate the result; the identity read first is what is returned.
    return identity;
}

}  // namespace bv::readers
