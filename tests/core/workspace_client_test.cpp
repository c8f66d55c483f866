/*
 * Drives send_workspace_request against local fake workspace servers over TLS, one of them
 * speaking HTTP/2, checking what is sent, what is refused before anything is sent, and which
 * sentence each failure becomes. Most tests share one client through the fixture, so each request
 * may reuse connections earlier ones left. The fake records requests and connections for counting.
 * Covered: path rules, headers per credential and method, a session GET fetching a CSRF token
 * before cookie-authenticated writes, status mapping after the full body, a body size limit, time
 * limits, use from many threads, resending only GETs after a dropped kept connection, TLS session
 * resumption, and TLS or connect failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "identity.hpp"
#include "peers/fake_h2_workspace.hpp"
#include "peers/fake_workspace.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeWorkspace;
namespace sentence = workspace_sentence;

// The Origin header value every request is expected to carry.
const std::string kOrigin = "https://" + std::string(identity::kWorkspaceHost);
// A write endpoint used as the target in several tests.
const std::string kScanner = "/api/vkm/v1/organization/scanners/reconcile";

// The sentence of a failure, or the JSON text of a success, for comparison and messages.
std::string describe(const WorkspaceResult& result) {
    // A success is shown as "<success: ...>", which can never equal a plain sentence, so one
    // EXPECT_EQ compares both kinds of result.
    return result ? "<success: " + result->dump() + ">" : result.error();
}

// A 2xx body of exactly `size` bytes that is one JSON value (a string).
std::string json_of_size(std::size_t size) {
    // Two quote bytes plus size - 2 letters; for size 5 that is "aaa" in quotes. size must be at
    // least 2.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

// One client for the whole test, as the program has: each request goes out on a connection that
// earlier requests, odd answers included, left behind.
class WorkspaceClientTest : public ::testing::Test {
  protected:
    // Fills only client, method and path; cookie, bearer and body stay unset unless a test sets
    // them.
    WorkspaceRequest request(std::string method, std::string path) {
        WorkspaceRequest r;
        r.client = client;
        r.method = std::move(method);
        r.path = std::move(path);
        return r;
    }

    FakeWorkspace fake;
    // Declared after fake because members are initialised in declaration order and the client
    // comes from fake.client().
    std::shared_ptr<const WorkspaceClient> client = fake.client();
};

// Allowed paths start with the exact, case-sensitive "/api/vkm/v1/" prefix and have more after it;
// any "..", even inside a segment, and any query or fragment are refused.
TEST_F(WorkspaceClientTest, PathRulesRefuseBeforeAnythingIsSent) {
    fake.route("GET", "/api/vkm/v1/session", FakeReply::json(200, {{"ok", true}}));
    struct Case {
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {"/api/vkm/v1/session", true},        {"/api/vkm/v1", false},
        {"/API/vkm/v1/session", false},       {"/api/VKM/v1/session", false},
        {"api/vkm/v1/session", false},        {"", false},
        {"/api/vkm/v1/../v2/session", false}, {"/api/vkm/v1/sess..ion", false},
        {"/api/vkm/v1/session?x=1", false},   {"/api/vkm/v1/session#top", false},
        {"/x/api/vkm/v1/session", false},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        // With a cookie and POST, a refused path must not even trigger the session GET.
        auto r = request(c.allowed ? "GET" : "POST", c.path);
        r.cookie = fake.session_cookie_header();
        auto result = send_workspace_request(std::move(r));
        if (c.allowed) {
            EXPECT_TRUE(result) << c.path << ": " << describe(result);
            EXPECT_EQ(fake.requests().size(), 1u) << c.path;
        } else {
            EXPECT_EQ(describe(result), sentence::kUnsupported) << c.path;
            EXPECT_TRUE(fake.requests().empty()) << c.path;
        }
    }
}

TEST_F(WorkspaceClientTest, HeadersPerCredentialAndMethod) {
    fake.serve_session({{"contractVersion", 1}});
    const std::string path = kScanner;
    fake.route("GET", path, FakeReply::json(200, {{"ok", true}}));
    fake.route("POST", path, FakeReply::json(200, {{"ok", true}}));
    struct Case {
        const char* name;
        std::string method;
        bool cookie, bearer, body, csrf_step;
    };
    // csrf_step is true only for a cookie on a method other than GET or HEAD, even without a body;
    // a bearer or no credential gets no session step.
    const Case cases[] = {
        {"GET with cookie", "GET", true, false, false, false},
        {"HEAD with cookie", "HEAD", true, false, false, false},
        {"POST with cookie", "POST", true, false, true, true},
        {"POST with cookie, no body", "POST", true, false, false, true},
        {"POST with bearer", "POST", false, true, true, false},
        {"POST without credentials", "POST", false, false, true, false},
        {"PUT with cookie", "PUT", true, false, true, true},
    };
    // Keys given as z then a are written sorted, with the newline escaped, as the expected body
    // below shows.
    const nlohmann::json body = {{"z", 1}, {"a", "x\ny"}};
    for (const auto& c : cases) {
        fake.clear_requests();
        auto r = request(c.method, path);
        if (c.cookie)
            r.cookie = fake.session_cookie_header();
        if (c.bearer)
            r.bearer = "header.payload.signature";
        if (c.body)
            r.body = body;
        send_workspace_request(std::move(r));

        const auto seen = fake.requests();
        ASSERT_EQ(seen.size(), c.csrf_step ? 2u : 1u) << c.name;
        // The session GET carries Cookie and Origin but none of the write's own headers and no
        // body.
        if (c.csrf_step) {
            const auto& get = seen[0];
            EXPECT_EQ(get.method, "GET") << c.name;
            EXPECT_EQ(get.path, kWorkspaceSessionPath) << c.name;
            EXPECT_EQ(get.header("Cookie"), fake.session_cookie_header()) << c.name;
            EXPECT_EQ(get.header("Origin"), kOrigin) << c.name;
            for (const char* absent :
                 {"Accept", "X-CSRF-Token", "Authorization", "Content-Type", "Accept-Encoding"})
                EXPECT_EQ(get.header_count(absent), 0u) << c.name << ": " << absent;
            EXPECT_TRUE(get.body.empty()) << c.name;
        }
        const auto& sent = seen.back();
        EXPECT_EQ(sent.method, c.method) << c.name;
        EXPECT_EQ(sent.path, path) << c.name;
        EXPECT_EQ(sent.header("Origin"), kOrigin) << c.name;
        EXPECT_EQ(sent.header("Accept"), "application/json") << c.name;
        EXPECT_EQ(sent.header_count("Accept"), 1u) << c.name;
        EXPECT_EQ(sent.header("Host"), std::string(identity::kWorkspaceHost)) << c.name;
        EXPECT_EQ(sent.header("User-Agent"), std::string(kWorkspaceUserAgent)) << c.name;
        EXPECT_EQ(sent.header_count("Accept-Encoding"), 0u) << c.name;
        EXPECT_EQ(sent.header_count("Expect"), 0u) << c.name;
        EXPECT_EQ(sent.header_count("Cookie"), c.cookie ? 1u : 0u) << c.name;
        // The write's X-CSRF-Token must be the very token the session GET issued.
        EXPECT_EQ(fake.carries_issued_csrf_token(sent), c.csrf_step) << c.name;
        EXPECT_EQ(sent.header_count("X-CSRF-Token"), c.csrf_step ? 1u : 0u) << c.name;
        EXPECT_EQ(
            sent.header("Authorization"),
            c.bearer ? std::optional<std::string>("Bearer header.payload.signature") : std::nullopt)
            << c.name;
        EXPECT_EQ(sent.header("Content-Type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt)
            << c.name;
        EXPECT_EQ(sent.body, c.body ? R"({"a":"x\ny","z":1})" : "") << c.name;
    }
    // Every one of them, and every CSRF step, rode the first connection.
    EXPECT_EQ(fake.connections(), 1u);
}

// Every failing row ends with the write never sent; only a string token of 1 to 256 UTF-8 bytes
// lets it go out.
TEST_F(WorkspaceClientTest, CsrfStepDecidesWhetherTheWriteIsSent) {
    struct Case {
        const char* name;
        FakeReply session;
        std::string expected;  // empty: the write goes out and succeeds
    };
    const std::string token256(256, 't');
    const Case cases[] = {
        {"401", FakeReply::json(401, {{"error", "x"}}), std::string(sentence::kSignInAgain)},
        {"403", FakeReply::json(403, {{"error", "x"}}), std::string(sentence::kForbidden)},
        {"256 bytes", FakeReply::json(200, {{"csrfToken", token256}}), ""},
        {"1 byte", FakeReply::json(200, {{"csrfToken", "t"}}), ""},
        {"257 bytes", FakeReply::json(200, {{"csrfToken", std::string(257, 't')}}),
         std::string(sentence::kConfirmationUnavailable)},
        // Multi-byte characters count as their UTF-8 bytes: 129 of them are 258 bytes.
        {"129 two-byte characters",
         FakeReply::json(200, {{"csrfToken",
                                [] {
                                    // 129 two-byte sequences make 258 bytes, two over the limit
                                    // though only 129 characters.
                                    std::string s;
                                    for (int i = 0; i < 129; ++i)
                                        s += "\xc3\xa9";
                                    return s;
                                }()}}),
         std::string(sentence::kConfirmationUnavailable)},
        {"empty", FakeReply::json(200, {{"csrfToken", ""}}),
         std::string(sentence::kConfirmationUnavailable)},
        {"number", FakeReply::json(200, {{"csrfToken", 42}}),
         std::string(sentence::kConfirmationUnavailable)},
        {"missing", FakeReply::json(200, {{"actor", "x"}}),
         std::string(sentence::kConfirmationUnavailable)},
        {"not an object", FakeReply::json(200, nlohmann::json::array({"t"})),
         std::string(sentence::kConfirmationUnavailable)},
        {"not JSON", FakeReply::text(200, "csrfToken=t"), std::string(sentence::kUnexpected)},
        {"control character in token", FakeReply::json(200, {{"csrfToken", "t\r\nX-Evil: 1"}}),
         std::string(sentence::kUnreachable)},
        {"no answer",
         [] {
             FakeReply r = FakeReply::json(200, {{"csrfToken", "t"}});
             r.delay_before_headers = 20s;
             return r;
         }(),
         std::string(sentence::kSessionUnverified)},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        fake.route("GET", std::string(kWorkspaceSessionPath), c.session);
        // Echoing X-CSRF-Token lets success rows prove the sent token equals the issued one.
        fake.route("POST", kScanner, [](const test::RecordedRequest& r) {
            return FakeReply::json(200, {{"token", *r.header("X-CSRF-Token")}});
        });
        WorkspaceRequest r;
        // A fresh client with a 1500ms limit per row, so the row with a 20s delay ends quickly and
        // reports kSessionUnverified.
        r.client = fake.client(1500ms);
        r.method = "POST";
        r.path = kScanner;
        r.cookie = fake.session_cookie_header();
        r.body = nlohmann::json::object();
        auto result = send_workspace_request(std::move(r));

        const bool sent = !fake.requests_to(kScanner).empty();
        if (c.expected.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << describe(result);
            EXPECT_TRUE(sent) << c.name;
            EXPECT_EQ((*result)["token"], nlohmann::json::parse(c.session.body)["csrfToken"])
                << c.name;
        } else {
            EXPECT_EQ(describe(result), c.expected) << c.name;
            EXPECT_FALSE(sent) << c.name;
        }
    }
}

TEST_F(WorkspaceClientTest, RefusedHeaderValuesAreNeverSent) {
    fake.route("POST", kScanner, FakeReply::json(200, {{"ok", true}}));
    struct Case {
        const char* name;
        std::optional<std::string> cookie, bearer;
    };
    const Case cases[] = {
        {"cookie with LF", "__Host-vkm_session=a\nX-Evil: 1", std::nullopt},
        {"cookie with CR", "__Host-vkm_session=a\rb", std::nullopt},
        {"cookie with NUL", std::string("__Host-vkm_session=a\0b", 22), std::nullopt},
        {"cookie with tab", "__Host-vkm_session=a\tb", std::nullopt},
        {"cookie with DEL", "__Host-vkm_session=a\x7f", std::nullopt},
        {"bearer with CRLF", std::nullopt, "a.b.c\r\nX-Evil: 1"},
        {"bearer with control byte", std::nullopt, "a.b\x01.c"},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        // Cookie rows use GET, so no session step is involved; an empty fake.requests() shows the
        // refusal came before any send.
        auto r = request(c.cookie ? "GET" : "POST", kScanner);
        r.cookie = c.cookie;
        r.bearer = c.bearer;
        EXPECT_EQ(describe(send_workspace_request(std::move(r))), sentence::kUnreachable) << c.name;
        EXPECT_TRUE(fake.requests().empty()) << c.name;
    }
}

// A 2xx answer must be exactly one JSON value with optional surrounding whitespace; an empty body,
// even for 204, trailing text, a second value, NUL, a byte order mark or deep nesting give
// kUnexpected, and other statuses map to sentences whatever the body.
TEST_F(WorkspaceClientTest, StatusDecidesAfterTheWholeBody) {
    // Valid JSON nested 129 levels is still refused, so nesting is capped below that depth.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    struct Case {
        int status;
        std::string body;
        WorkspaceResult expected;
    };
    // Builds the error result holding a sentence, so describe renders it the same way as an actual
    // failure.
    const auto fail = [](std::string_view s) { return workspace_message_error(s); };
    const Case cases[] = {
        {200, R"({"a":1})", nlohmann::json{{"a", 1}}},
        {200, "null", nlohmann::json(nullptr)},
        {201, " \n[1, 2]\t", nlohmann::json::array({1, 2})},
        {299, "\"x\"", nlohmann::json("x")},
        {204, "", fail(sentence::kUnexpected)},
        {200, "", fail(sentence::kUnexpected)},
        {200, R"({"a":1} x)", fail(sentence::kUnexpected)},
        {200, R"({"a":1}{})", fail(sentence::kUnexpected)},
        // The JSON library would stop at a NUL and skip a byte order mark; neither is JSON.
        {200, std::string("{\"a\":1}\0{\"b\":2}", 15), fail(sentence::kUnexpected)},
        {200, std::string("\0", 1), fail(sentence::kUnexpected)},
        {200, "\xEF\xBB\xBF{\"a\":1}", fail(sentence::kUnexpected)},
        {200, deep, fail(sentence::kUnexpected)},
        {401, R"({"error":"x"})", fail(sentence::kSignInAgain)},
        {403, "", fail(sentence::kForbidden)},
        {404, "not json", fail(sentence::kGone)},
        {409, "{}", fail(sentence::kConflict)},
        {422, "{}", fail(sentence::kUnprocessable)},
        {429, "{}", fail(sentence::kTooManyRequests)},
        {503, "{}", fail(sentence::kUnavailable)},
        {400, "{}", fail(sentence::kNotCompleted)},
        {405, "{}", fail(sentence::kNotCompleted)},
        {500, "{}", fail(sentence::kNotCompleted)},
        {502, "{}", fail(sentence::kNotCompleted)},
        {302, "{}", fail(sentence::kNotCompleted)},
        {304, "", fail(sentence::kNotCompleted)},
    };
    const std::string path = "/api/vkm/v1/status";
    for (const auto& c : cases) {
        fake.clear_requests();
        // A text reply sends the body bytes exactly as given, including the NUL and
        // byte-order-mark rows.
        FakeReply reply = FakeReply::text(c.status, c.body);
        // A redirect is returned as it is, never followed.
        if (c.status == 302)
            reply.headers.push_back({"Location", kOrigin + "/api/vkm/v1/elsewhere"});
        fake.route("GET", path, reply);
        auto result = send_workspace_request(request("GET", path));
        EXPECT_EQ(describe(result), describe(c.expected))
            << c.status << " " << c.body.substr(0, 20);
        // One request only: the 302 is not followed to its Location.
        EXPECT_EQ(fake.requests().size(), 1u) << c.status;
    }
}

// Responses go over real TLS with both Content-Length and chunked framing; the limit holds for
// error statuses too, and a cut body becomes kInterrupted.
TEST_F(WorkspaceClientTest, BodySizeLimitOverRealTls) {
    using Framing = FakeReply::Framing;
    struct Case {
        const char* name;
        FakeReply reply;
        WorkspaceResult expected;
    };
    const auto reply = [](int status, std::string body, Framing framing) {
        FakeReply r = FakeReply::text(status, std::move(body));
        r.framing = framing;
        return r;
    };
    const auto fail = [](std::string_view s) { return workspace_message_error(s); };
    // Exactly kWorkspaceResponseMax bytes must pass; one byte more must fail in both framings.
    const std::string at_limit = json_of_size(kWorkspaceResponseMax);
    const std::string over_limit = json_of_size(kWorkspaceResponseMax + 1);
    const Case cases[] = {
        {"limit, declared", reply(200, at_limit, Framing::Length),
         nlohmann::json(at_limit.substr(1, at_limit.size() - 2))},
        {"limit, chunked", reply(200, at_limit, Framing::Chunked),
         nlohmann::json(at_limit.substr(1, at_limit.size() - 2))},
        {"one over, declared", reply(200, over_limit, Framing::Length),
         fail(sentence::kUnexpected)},
        {"one over, chunked", reply(200, over_limit, Framing::Chunked),
         fail(sentence::kUnexpected)},
        // Declared too long: refused on the header alone, so a short body is never read.
        {"declared over, short body",
         [&] {
             FakeReply r = reply(200, "{}", Framing::Length);
             r.declared_length = kWorkspaceResponseMax + 1;
             return r;
         }(),
         fail(sentence::kUnexpected)},
        // A length is judged as the transfer library reads it: a sign, or text after the
        // digits, does not hide it.
        {"declared over with a plus sign",
         [&] {
             FakeReply r = reply(200, "", Framing::Length);
             r.headers.push_back({"Content-Length", "+262145"});
             return r;
         }(),
         fail(sentence::kUnexpected)},
        {"declared over with text after the digits",
         [&] {
             FakeReply r = reply(200, "", Framing::Length);
             r.headers.push_back({"Content-Length", "262145 bytes"});
             return r;
         }(),
         fail(sentence::kUnexpected)},
        {"401 over, declared", reply(401, over_limit, Framing::Length),
         fail(sentence::kUnexpected)},
        {"401 over, chunked", reply(401, over_limit, Framing::Chunked),
         fail(sentence::kUnexpected)},
        {"401 cut mid-body",
         [&] {
             FakeReply r = reply(401, std::string(100, ' '), Framing::Length);
             r.declared_length = 1000;
             return r;
         }(),
         fail(sentence::kInterrupted)},
        {"200 cut mid-body, chunked",
         [&] {
             FakeReply r = reply(200, at_limit, Framing::Chunked);
             // The chunked body stops after 70,000 bytes.
             r.cut_after = 70'000;
             return r;
         }(),
         fail(sentence::kInterrupted)},
        {"200 shorter than declared",
         [&] {
             FakeReply r = reply(200, "{}", Framing::Length);
             // One byte is declared beyond the two sent.
             r.declared_length = 3;
             return r;
         }(),
         fail(sentence::kInterrupted)},
    };
    const std::string path = "/api/vkm/v1/large";
    const std::string next = "/api/vkm/v1/next";
    fake.route("GET", next, FakeReply::json(200, {{"next", true}}));
    for (const auto& c : cases) {
        fake.route("GET", path, c.reply);
        auto result = send_workspace_request(request("GET", path));
        EXPECT_EQ(describe(result), describe(c.expected))
            << c.name << ": " << describe(result).substr(0, 80);
        // Nothing left of a refused or broken answer is read as the next one.
        EXPECT_EQ(describe(send_workspace_request(request("GET", next))),
                  describe(nlohmann::json{{"next", true}}))
            << "after " << c.name;
    }
}

// Each row uses a client limited to 1500ms while the fake waits 20s, before the headers or after
// 1000 body bytes.
TEST_F(WorkspaceClientTest, TimeLimitBeforeHeadersAndInsideTheBody) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string expected;
    };
    const Case cases[] = {
        {"before the status line",
         [] {
             FakeReply r = FakeReply::json(200, {{"a", 1}});
             r.delay_before_headers = 20s;
             return r;
         }(),
         std::string(sentence::kUnreachable)},
        {"in the middle of the body",
         [] {
             FakeReply r = FakeReply::text(200, json_of_size(4000));
             r.stall_after = 1000;
             r.stall = 20s;
             return r;
         }(),
         std::string(sentence::kInterrupted)},
        {"401 stalled in the body",
         [] {
             FakeReply r = FakeReply::text(401, std::string(4000, ' '));
             r.framing = FakeReply::Framing::Chunked;
             r.stall_after = 1000;
             r.stall = 20s;
             return r;
         }(),
         std::string(sentence::kInterrupted)},
    };
    const std::string path = "/api/vkm/v1/slow";
    for (const auto& c : cases) {
        fake.route("GET", path, c.reply);
        WorkspaceRequest r = request("GET", path);
        r.client = fake.client(1500ms);
        const auto start = std::chrono::steady_clock::now();
        auto result = send_workspace_request(std::move(r));
        EXPECT_EQ(describe(result), c.expected) << c.name;
        // Ending within 10s, against the fake's 20s wait, shows the client's own limit ended the
        // request.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    }
}

// 8 threads run 4 rounds each, alternating GET and POST, all through one client.
TEST_F(WorkspaceClientTest, OneClientServesManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    // Each answer names the request it answers, so an answer handed to the wrong caller shows.
    const auto echo = [](const test::RecordedRequest& r) {
        return FakeReply::json(200, {{"method", r.method}, {"path", r.path}, {"body", r.body}});
    };
    for (int i = 0; i < kThreads; ++i) {
        fake.route("GET", "/api/vkm/v1/echo/" + std::to_string(i), echo);
        fake.route("POST", "/api/vkm/v1/echo/" + std::to_string(i), echo);
    }
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value, since the loop variable changes while threads run.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                WorkspaceRequest r =
                    request(round % 2 ? "POST" : "GET", "/api/vkm/v1/echo/" + std::to_string(i));
                if (round % 2)
                    r.body = nlohmann::json{{"round", round}};
                auto answer = send_workspace_request(std::move(r));
                // Each thread writes only its own element, so the threads never touch the same
                // string.
                results[i] += answer ? (*answer)["method"].get<std::string>() + " " +
                                           (*answer)["path"].get<std::string>() + " " +
                                           (*answer)["body"].get<std::string>() + "|"
                                     : answer.error() + "|";
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        std::string expected;
        for (int round = 0; round < kRounds; ++round) {
            // For i = 2 this builds "GET /api/vkm/v1/echo/2 |POST /api/vkm/v1/echo/2 {"round":1}|"
            // and so on; GET rows echo an empty body.
            expected += (round % 2 ? "POST " : "GET ") + std::string("/api/vkm/v1/echo/") +
                        std::to_string(i) + " " +
                        (round % 2 ? R"({"round":)" + std::to_string(round) + "}" : "") + "|";
        }
        EXPECT_EQ(results[i], expected) << i;
    }

    // Requests one after another afterwards ride the connections kept from the burst.
    const std::size_t opened = fake.connections();
    // At most one connection per request across the burst.
    EXPECT_LE(opened, static_cast<std::size_t>(kThreads * kRounds));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(send_workspace_request(request("GET", "/api/vkm/v1/echo/0")));
    // Five further requests open no new connection.
    EXPECT_EQ(fake.connections(), opened);
}

TEST_F(WorkspaceClientTest, AClosedKeptConnectionNeverAnswersWronglyNorSendsAWriteTwice) {
    // while_idle closes kept connections between requests; on_arrival drops the connection without
    // a reply the first time the request arrives.
    enum class Close { while_idle, on_arrival };
    struct Case {
        const char* name;
        std::string method;
        bool cookie;
        Close close;
        std::string expected;  // empty: the request's own answer
        std::size_t received;  // how often the workspace got the request
    };
    const Case cases[] = {
        {"GET after an idle close", "GET", true, Close::while_idle, "", 1},
        {"POST after an idle close", "POST", false, Close::while_idle, "", 1},
        {"POST with a cookie after an idle close", "POST", true, Close::while_idle, "", 1},
        // The server took the request and closed without a word: it may have acted on it. A GET
        // changes nothing and is asked again on a fresh connection; a write is not sent again.
        {"GET closed on arrival", "GET", false, Close::on_arrival, "", 2},
        {"POST closed on arrival", "POST", false, Close::on_arrival,
         std::string(sentence::kUnreachable), 1},
        {"POST with a cookie closed on arrival", "POST", true, Close::on_arrival,
         std::string(sentence::kUnreachable), 1},
        {"PUT closed on arrival", "PUT", false, Close::on_arrival,
         std::string(sentence::kUnreachable), 1},
    };
    fake.serve_session({{"contractVersion", 1}});
    const std::string warm = "/api/vkm/v1/warm";
    fake.route("GET", warm, FakeReply::json(200, {{"warm", true}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/api/vkm/v1/target";
        // A shared counter per row keeps the count across copies of the handler and starts at zero
        // for each row.
        auto arrivals = std::make_shared<std::atomic<int>>(0);
        fake.route(c.method, path, [arrivals, close = c.close](const test::RecordedRequest& r) {
            FakeReply reply = FakeReply::json(200, {{"answer", r.method}});
            // Only the first arrival is dropped, so a resent GET gets an answer.
            reply.drop = close == Close::on_arrival && ++*arrivals == 1;
            return reply;
        });
        // The warm-up leaves a kept connection for the target request to reuse.
        ASSERT_TRUE(send_workspace_request(request("GET", warm)));
        const std::size_t connections = fake.connections();
        if (c.close == Close::while_idle)
            fake.close_connections();
        // Cleared after the warm-up, so only this row's requests are counted.
        fake.clear_requests();

        auto r = request(c.method, path);
        if (c.cookie)
            r.cookie = fake.session_cookie_header();
        if (c.method != "GET")
            r.body = nlohmann::json{{"change", 1}};
        auto result = send_workspace_request(std::move(r));

        EXPECT_EQ(describe(result),
                  c.expected.empty() ? describe(nlohmann::json{{"answer", c.method}}) : c.expected);
        EXPECT_EQ(fake.requests_to(path).size(), c.received);
        // The retry or the failed write went over at least one new connection.
        EXPECT_GT(fake.connections(), connections);
        // The client goes on with a connection that works.
        EXPECT_TRUE(send_workspace_request(request("GET", warm)));
    }
}

// The same promise where the workspace speaks HTTP/2 (its stand-in agrees on nothing else), where
// a server ends a kept connection by closing it or with GOAWAY.
TEST(WorkspaceClientOverHttp2, AClosedKeptConnectionAsksAGetAgainButNeverAWrite) {
    using Cut = test::FakeH2Workspace::Cut;
    // Cuts: close ends the connection, goaway_refused and goaway_unanswered end it with GOAWAY; a
    // GET is resent, a write becomes kUnreachable.
    enum class Close { while_idle, on_arrival };
    struct Case {
        const char* name;
        std::string method;
        Close close;
        Cut cut;               // on arrival
        std::string expected;  // empty: the request's own answer
        std::size_t received;  // how often the workspace got the request
    };
    const std::string unreachable(sentence::kUnreachable);
    const Case cases[] = {
        {"GET after an idle close", "GET", Close::while_idle, Cut::close, "", 1},
        {"POST after an idle close", "POST", Close::while_idle, Cut::close, "", 1},
        {"GET closed on arrival", "GET", Close::on_arrival, Cut::close, "", 2},
        {"GET refused by GOAWAY", "GET", Close::on_arrival, Cut::goaway_refused, "", 2},
        {"GET left unanswered after GOAWAY", "GET", Close::on_arrival, Cut::goaway_unanswered, "",
         2},
        {"POST closed on arrival", "POST", Close::on_arrival, Cut::close, unreachable, 1},
        {"POST refused by GOAWAY", "POST", Close::on_arrival, Cut::goaway_refused, unreachable, 1},
        {"POST left unanswered after GOAWAY", "POST", Close::on_arrival, Cut::goaway_unanswered,
         unreachable, 1},
    };
    test::FakeH2Workspace fake;
    const auto client = fake.client();
    // Every non-GET request gets a body, as writes do.
    auto request = [&client](std::string method, std::string path) {
        WorkspaceRequest r;
        r.client = client;
        r.method = std::move(method);
        r.path = std::move(path);
        if (r.method != "GET")
            r.body = nlohmann::json{{"change", 1}};
        return r;
    };
    const std::string warm = "/api/vkm/v1/warm";
    // The H2 fake answers each request with its method, so the warm-up and any GET expect the same
    // text.
    const std::string answer_to_get = describe(nlohmann::json{{"answer", "GET"}});
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A numbered path per row keeps fake.arrivals separate for each case.
        const std::string path = "/api/vkm/v1/target/" + std::to_string(++row);
        ASSERT_EQ(describe(send_workspace_request(request("GET", warm))), answer_to_get);
        const std::size_t connections = fake.connections();
        if (c.close == Close::while_idle)
            fake.close_connections();
        else
            fake.cut_next(path, c.cut);

        auto result = send_workspace_request(request(c.method, path));

        EXPECT_EQ(describe(result),
                  c.expected.empty() ? describe(nlohmann::json{{"answer", c.method}}) : c.expected);
        EXPECT_EQ(fake.arrivals(path), c.received);
        // The client goes on with a connection that works, a new one.
        EXPECT_EQ(describe(send_workspace_request(request("GET", warm))), answer_to_get);
        EXPECT_GT(fake.connections(), connections);
    }
}

// Two concurrent requests force a second connection, which must resume the TLS session of the
// first.
TEST_F(WorkspaceClientTest, ANewConnectionResumesTheSharedTlsSession) {
    const std::string quick = "/api/vkm/v1/quick";
    const std::string held = "/api/vkm/v1/held";
    fake.route("GET", quick, FakeReply::json(200, {{"quick", true}}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The held route blocks until release, for at most 10s, keeping its connection busy.
    fake.route("GET", held, [released](const test::RecordedRequest&) {
        released.wait_for(10s);
        return FakeReply::json(200, {{"held", true}});
    });
    ASSERT_TRUE(send_workspace_request(request("GET", quick)));
    ASSERT_EQ(fake.connections(), 1u);

    // While the kept connection is busy, the next request needs a second one.
    std::thread busy([&] { EXPECT_TRUE(send_workspace_request(request("GET", held))); });
    // Polls up to about 5s until the held request reaches the fake, so the next request finds the
    // kept connection in use.
    for (int i = 0; i < 1000 && fake.requests_to(held).empty(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(send_workspace_request(request("GET", quick)));
    release.set_value();
    busy.join();

    EXPECT_EQ(fake.connections(), 2u);
    // The second connection resumed the first one's TLS session instead of a full handshake.
    EXPECT_EQ(fake.resumed_sessions(), 1u);
}

// A closed port, a certificate for another host and a CA from another fake each give kUnreachable.
TEST(WorkspaceClientReach, UnreachableWhenTlsOrConnectionFails) {
    const std::string path = "/api/vkm/v1/session";
    std::uint16_t closed_port = 0;
    {
        FakeWorkspace gone;
        // Once the fake is destroyed, its port has no listener.
        closed_port = gone.port();
    }
    FakeWorkspace wrong_name("other.brelvanta.example");
    wrong_name.route("GET", path, FakeReply::json(200, {{"a", 1}}));
    FakeWorkspace healthy;
    healthy.route("GET", path, FakeReply::json(200, {{"a", 1}}));
    FakeWorkspace other_ca;

    struct Case {
        const char* name;
        WorkspaceClientOptions options;
    };
    // Copies healthy's options and replaces only the CA, so the server is reachable but its
    // certificate does not verify.
    auto untrusted = healthy.client_options();
    untrusted.test_ca_pem = other_ca.ca_pem();
    auto refused = healthy.client_options();
    refused.test_loopback_port = closed_port;
    const Case cases[] = {
        {"nothing listening", refused},
        {"certificate for another host", wrong_name.client_options()},
        {"certificate from an untrusted CA", untrusted},
    };
    for (const auto& c : cases) {
        WorkspaceRequest r;
        // A new client per row, so nothing is reused between cases.
        r.client = make_workspace_client(c.options);
        r.path = path;
        EXPECT_EQ(describe(send_workspace_request(std::move(r))), sentence::kUnreachable) << c.name;
    }
    WorkspaceRequest ok;
    ok.client = healthy.client();
    ok.path = path;
    // The unchanged healthy client succeeds, so each failure above comes only from its altered
    // option.
    EXPECT_TRUE(send_workspace_request(std::move(ok)));
}

}  // namespace
}  // namespace bv::core
