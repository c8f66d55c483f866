// The terminal client against the fake terminal (libmicrohttpd over TLS on loopback, reached
// only through the client's socket rewrite and trusted only through the setup's CA), and its
// setup rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "peers/fake_clock.hpp"
#include "peers/fake_terminal.hpp"
#include "peers/test_certs.hpp"
#include "readers/terminal.hpp"

namespace bv::readers {
namespace {

namespace s = terminal_sentence;
using namespace std::chrono_literals;
using test::FakeTerminal;
using test::TerminalReply;

// The parse result is dereferenced without a check, so only well-formed UUID literals such as the
// two in base_setup may be passed.
Uuid uuid(std::string_view text) {
    return *parse_uuid(text);
}

// The serial number carries a leading and a trailing space, so every test expecting
// "ACT100-TEST0001" relies on the client trimming what the terminal reports.
constexpr std::string_view kDeviceXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo xmlns=\"urn:test:device-info\" version=\"2.0\">\n"
    "  <deviceName>Front door</deviceName>\n"
    "  <serialNumber> ACT100-TEST0001 </serialNumber>\n"
    "  <model>AC-T100</model>\n"
    "</DeviceInfo>\n";

records::TerminalSetup base_setup() {
    records::TerminalSetup setup;
    setup.device_id = uuid("3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7c");
    setup.branch_id = uuid("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    setup.address = "https://192.168.1.20:8443";
    setup.username = "test-operator";
    setup.password = "not-a-real-password";
    return setup;
}

// ---------------------------------------------------------------------------------------------
// Rules without a network.

TEST(TerminalSetupRules, Table) {
    // The certificate set names terminal.test and the IP 192.168.1.20. `other` is the CA of an
    // unrelated set, joined to certs.ca_pem to build a PEM that holds two certificates.
    const auto certs = test::make_test_certificates_for_names("terminal.test", "IP:192.168.1.20");
    const std::string other = test::make_test_certificates("other.test").ca_pem;
    // Each case changes a fresh base setup. An empty expected sentence means the setup must
    // validate, and otherwise the exact sentence is required. The cases pin the bounds: a 64-byte
    // username passes and a 65-byte one fails, a 129-byte or all-space password fails, and a
    // single CA certificate padded with 16,385 spaces is refused as kCaOnly.
    struct Case {
        const char* name;
        std::function<void(records::TerminalSetup&)> change;
        std::string_view expected;  // empty: valid
    } cases[] = {
        {"valid", [](auto&) {}, ""},
        {"bad address", [](auto& x) { x.address = "https://8.8.8.8"; }, s::kPrivateAddress},
        {"nil device", [](auto& x) { x.device_id = Uuid{}; }, s::kSetupDetails},
        {"nil branch", [](auto& x) { x.branch_id = Uuid{}; }, s::kSetupDetails},
        {"user of 64 bytes", [](auto& x) { x.username = std::string(64, 'u'); }, ""},
        {"user of 65 bytes", [](auto& x) { x.username = std::string(65, 'u'); }, s::kSetupDetails},
        {"password of spaces", [](auto& x) { x.password = "   "; }, s::kSetupDetails},
        {"password of 129 bytes", [](auto& x) { x.password = std::string(129, 'p'); },
         s::kSetupDetails},
        {"serial with a line break", [](auto& x) { x.expected_serial = "A\nB"; }, s::kSetupDetails},
        {"CA with blank lines around",
         [&](auto& x) { x.ca_certificate_pem = "\n\n" + certs.ca_pem + "\n \n"; }, ""},
        {"two certificates", [&](auto& x) { x.ca_certificate_pem = certs.ca_pem + other; },
         s::kCaPem},
        {"certificate and its key",
         [&](auto& x) { x.ca_certificate_pem = certs.server_cert_pem + certs.server_key_pem; },
         s::kCaOnly},
        {"too long",
         [&](auto& x) { x.ca_certificate_pem = certs.ca_pem + std::string(16'385, ' '); },
         s::kCaOnly},
        {"not PEM", [](auto& x) { x.ca_certificate_pem = "certificate"; }, s::kCaPem},
        {"damaged body",
         [](auto& x) {
             // The BEGIN and END lines are well formed but the body does not parse as a
             // certificate. This is why the case gets kCaInvalid rather than kCaPem, which the
             // plain "certificate" text gets.
             x.ca_certificate_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
         },
         s::kCaInvalid},
    };
    // A new base_setup for every case keeps one case's change from leaking into the next.
    // SCOPED_TRACE adds the case name to any failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto setup = base_setup();
        c.change(setup);
        auto result = validate_terminal_setup(setup);
        if (c.expected.empty()) {
            // The streamed error is only evaluated when the expectation fails, so error() is never
            // read from a value.
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // ASSERT rather than EXPECT, so that error() below is never called on a result that
            // holds a value.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected);
        }
    }
    // These two sentences come from functions rather than the kCa* constants, and are pinned here
    // as exact text.
    EXPECT_EQ(terminal_ca_invalid_error(), "The terminal CA certificate is invalid.");
    EXPECT_EQ(terminal_identity_invalid_error(), "The terminal identity was invalid.");
}

// ---------------------------------------------------------------------------------------------
// Against the fake terminal.

class TerminalClientTest : public ::testing::Test {
  protected:
    // fake_ is already built by its member initializer before this body runs. Copying its CA into
    // the setup is what lets TLS to the fake verify. fresh_fake does not do this, so tests that
    // replace the fake copy the CA again.
    TerminalClientTest() {
        setup_ = base_setup();
        setup_.ca_certificate_pem = fake_->ca_pem();
    }

    // Only the loopback port is set. The setup's address still decides which name the server
    // certificate must carry.
    TerminalClientOptions options() const {
        TerminalClientOptions o;
        o.test_loopback_port = fake_->port();
        return o;
    }

    // Each call captures the workspace generation current at that moment, together with the fake
    // clock. A guard captured before a generation bump therefore refuses later work.
    TerminalGuard guard() const {
        return make_terminal_guard(*desktop_, core::capture_workspace_generation(*desktop_),
                                   clock_);
    }

    // A new client is built from setup_ on every call, so changes to setup_ (its CA or address)
    // take effect on the next send. A failed build returns its error sentence, as a failed request
    // would.
    std::expected<std::string, std::string> send(
        std::string_view path, std::string_view method = "GET",
        const std::optional<nlohmann::json>& body = std::nullopt) {
        auto client = build_terminal_client(setup_, options());
        if (!client)
            return std::unexpected(client.error());
        return send_terminal_request(guard(), *client, setup_, method, path, body);
    }

    // Replaces the fake with a new server that has its own CA, port, queue and request log. The
    // old one is destroyed here.
    void fresh_fake() { fake_ = std::make_unique<FakeTerminal>(); }

    std::unique_ptr<FakeTerminal> fake_ = std::make_unique<FakeTerminal>();
    test::FakeClock clock_;
    // The desktop is made from default parts; guard() and the deadline tests read and bump its
    // workspace generation.
    std::shared_ptr<core::Desktop> desktop_ = core::make_desktop(core::DesktopParts{});
    records::TerminalSetup setup_;
};

TEST_F(TerminalClientTest, DigestSignInVerifiedByTheServer) {
    // A fresh fake for each algorithm keeps the two-request count below from including the
    // previous round's requests.
    for (auto algorithm : {test::FakeDigest::md5, test::FakeDigest::sha256}) {
        SCOPED_TRACE(algorithm == test::FakeDigest::md5 ? "MD5" : "SHA-256");
        fresh_fake();
        setup_.ca_certificate_pem = fake_->ca_pem();
        // With credentials set, the fake challenges an unsigned request, which is what produces
        // the two-request exchange checked below.
        fake_->set_credentials(setup_.username, setup_.password);
        auto reply = TerminalReply::xml(std::string(kDeviceXml));
        reply.digest = algorithm;
        fake_->queue(std::string(kDeviceInfoPath), reply);

        auto client = build_terminal_client(setup_, options());
        ASSERT_TRUE(client.has_value());
        auto identity = fetch_terminal_identity(guard(), *client, setup_);
        ASSERT_TRUE(identity.has_value()) << identity.error();
        EXPECT_EQ(identity->serial_number, "ACT100-TEST0001");
        EXPECT_EQ(identity->model, "AC-T100");

        // Exactly two requests: an unsigned probe that draws the challenge, then the signed retry
        // that the fake's Digest check accepts.
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].header("Authorization").has_value());
        EXPECT_EQ(requests[0].digest_passed, false);
        EXPECT_EQ(requests[1].digest_passed, true);
        // Both sends carry the same fixed Accept header and none of the listed extra headers; a
        // GET has no Content-Type.
        for (const auto& request : requests) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(request.target, kDeviceInfoPath);
            EXPECT_EQ(request.header("Accept"), "application/json, application/xml");
            EXPECT_FALSE(request.header("Accept-Encoding").has_value());
            EXPECT_FALSE(request.header("Expect").has_value());
            EXPECT_FALSE(request.header("Content-Type").has_value());
            EXPECT_FALSE(request.header("User-Agent").has_value());
        }
        // The digest uri must equal the request target byte for byte, or the server's check would
        // fail.
        EXPECT_NE(requests[1].header("Authorization")->find("uri=\"/ISAPI/System/deviceInfo\""),
                  std::string::npos);
    }
}

// A terminal may offer several challenges, in several headers: the first one this client can
// answer is answered, and the server's own Digest check accepts it.
TEST_F(TerminalClientTest, DigestAnswersTheFirstChallengeItCan) {
    // Each list is offered ahead of the fake's own SHA-256 challenge. The test expects the answer
    // to use SHA-256, so none of these challenges is taken: neither the SHA-512-256 Digest, nor
    // Basic, nor the MD5-sess Digest that has no qop. This holds even when Basic and Digest share
    // one header.
    const std::vector<std::string> before[] = {
        {"Digest realm=\"terminal@test\", nonce=\"n1\", algorithm=SHA-512-256, qop=\"auth\""},
        {"Basic realm=\"terminal@test\""},
        {"Basic realm=\"terminal@test\", Digest realm=\"terminal@test\", nonce=\"n2\", "
         "algorithm=MD5-sess"},
    };
    for (const auto& challenges : before) {
        SCOPED_TRACE(challenges.front());
        fresh_fake();
        setup_.ca_certificate_pem = fake_->ca_pem();
        fake_->set_credentials(setup_.username, setup_.password);
        auto reply = TerminalReply::xml(std::string(kDeviceXml));
        reply.digest = test::FakeDigest::sha256;
        reply.challenges_before = challenges;
        fake_->queue(std::string(kDeviceInfoPath), reply);

        auto answer = send(kDeviceInfoPath);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].digest_passed, true);
        // The trailing comma anchors the match to the algorithm parameter of the Authorization
        // header.
        EXPECT_NE(requests[1].header("Authorization")->find("algorithm=SHA-256,"),
                  std::string::npos);
    }
}

TEST_F(TerminalClientTest, DigestPostCarriesTheQueryAndTheBody) {
    // The reply is queued under the bare path while the request target carries the query. The fake
    // therefore matches on the path, and the target and digest uri below show the query being
    // sent.
    fake_->set_credentials(setup_.username, setup_.password);
    auto reply = TerminalReply::json(R"({"AcsEvent":{}})");
    reply.digest = test::FakeDigest::sha256;
    fake_->queue("/ISAPI/AccessControl/AcsEvent", reply);
    // The initializer lists searchID first. The expected body has maxResults first because
    // nlohmann's default object keeps its keys sorted when dumped.
    const nlohmann::json body = {{"AcsEventCond", {{"searchID", "x"}, {"maxResults", 30}}}};
    auto answer = send(kAcsEventPath, "POST", body);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, R"({"AcsEvent":{}})");
    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].digest_passed, true);
    EXPECT_EQ(requests[1].target, kAcsEventPath);
    // The body sent must be exactly the dumped JSON, since any difference would change what
    // reaches the terminal.
    EXPECT_EQ(requests[1].body, R"({"AcsEventCond":{"maxResults":30,"searchID":"x"}})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_NE(requests[1]
                  .header("Authorization")
                  ->find("uri=\"/ISAPI/AccessControl/AcsEvent?format=json\""),
              std::string::npos);
}

// No credentials are set and every reply is a 401 challenge. The client sends once unsigned and
// twice signed, then gives up with kSignInRefused instead of retrying further.
TEST_F(TerminalClientTest, ExactlyThreeSendsWhenEveryAnswerIs401) {
    TerminalReply reply;
    reply.status = 401;
    reply.headers = {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\""}};
    fake_->queue(std::string(kDeviceInfoPath), reply);
    auto answer = send(kDeviceInfoPath);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), s::kSignInRefused);
    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_TRUE(requests[1].header("Authorization").has_value());
    EXPECT_TRUE(requests[2].header("Authorization").has_value());
}

// Transport sentences apply before a status: the first send's, then the answered send's.
TEST_F(TerminalClientTest, ConnectionClosedBeforeAStatus) {
    // A dropped connection on the first, unsigned send is reported as kUnreachable.
    TerminalReply drop;
    drop.drop = true;
    fake_->queue(std::string(kDeviceInfoPath), drop);
    auto first = send(kDeviceInfoPath);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), s::kUnreachable);

    // After a real challenge, a drop on the signed send becomes kSignInInterrupted. There is no
    // third send, as the request count shows.
    fresh_fake();
    setup_.ca_certificate_pem = fake_->ca_pem();
    TerminalReply challenge;
    challenge.status = 401;
    challenge.headers = {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\""}};
    fake_->queue(std::string(kDeviceInfoPath), challenge);
    fake_->queue(std::string(kDeviceInfoPath), drop);
    auto answered = send(kDeviceInfoPath);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), s::kSignInInterrupted);
    EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(TerminalClientTest, StatusTable) {
    // `declared` sets a Content-Length header that the fake sends in place of the real, empty body
    // length. It is used only by the second 404 case.
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view expected;  // empty: the body
        std::optional<std::uint64_t> declared = std::nullopt;
    } cases[] = {
        {204, {}, ""},
        {299, {}, ""},
        {302, {{"Location", "https://127.0.0.1/ISAPI/System/deviceInfo"}}, s::kRedirected},
        {401, {}, s::kNoChallenge},
        {401, {{"WWW-Authenticate", "Basic realm=\"r\""}}, digest_sentence::kNotDigest},
        {401,
         {{"WWW-Authenticate", "Digest realm=\"r\",\tnonce=\"n\""}},
         digest_sentence::kInvalidChallenge},
        {401, {{"WWW-Authenticate", "Digest realm=\"r\xc3\xa9\", nonce=\"n\""}}, s::kNoChallenge},
        {401,
         {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512"}},
         digest_sentence::kUnsupported},
        // No valid answer exists (a client nonce needs a qop): refused before any answer.
        {401,
         {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}},
         digest_sentence::kUnsupported},
        {401,
         {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512"},
          {"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess"}},
         digest_sentence::kUnsupported},
        // A header that does not read as text spoils the challenge, even beside a good one.
        {401,
         {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
          {"WWW-Authenticate", "Basic realm=\"r\xc3\xa9\""}},
         s::kNoChallenge},
        {403, {}, s::kSignInRefused},
        {404, {}, s::kNoIsapi},
        // Judged at its headers: the oversized body of a refusal is never read.
        {404, {}, s::kNoIsapi, 300'000},
        {405, {}, s::kNoIsapi},
        {429, {}, s::kBusy},
        {503, {}, s::kBusy},
        {400, {}, s::kNotCompleted},
        {500, {}, s::kNotCompleted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fresh_fake();
        setup_.ca_certificate_pem = fake_->ca_pem();
        TerminalReply reply;
        reply.status = c.status;
        reply.headers = c.headers;
        // An unset declared length leaves the fake to send the real one.
        reply.declared_length = c.declared;
        fake_->queue(std::string(kDeviceInfoPath), reply);
        auto answer = send(kDeviceInfoPath);
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // Success returns the body verbatim, and every 2xx case here has an empty one.
            EXPECT_EQ(*answer, "");
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.expected);
        }
        // One request per case shows that nothing is retried or followed: not the redirect, not a
        // 401 that cannot be answered, and not any other refusal.
        EXPECT_EQ(fake_->requests().size(), 1u);  // a redirect is not followed
    }
}

TEST_F(TerminalClientTest, BodySizeTable) {
    // The cap is kTerminalResponseMax. With a declared length, one byte over the cap is refused at
    // the header even though only one byte follows. A chunked reply has no length up front, so it
    // is judged by the bytes that actually arrive: the cap passes and the cap plus one fails. The
    // truncated case declares 1,000 bytes but sends the 12 bytes of "<DeviceInfo>" before closing.
    struct Case {
        const char* name;
        TerminalReply reply;
        std::string_view expected;  // empty: accepted
    } cases[] = {
        {"exactly the cap", TerminalReply::xml(std::string(kTerminalResponseMax, 'x')), ""},
        {"declares one byte more",
         [] {
             TerminalReply r;
             r.body = "x";
             r.declared_length = kTerminalResponseMax + 1;
             return r;
         }(),
         s::kTooMuchData},
        {"chunked, exactly the cap",
         [] {
             TerminalReply r;
             r.body = std::string(kTerminalResponseMax, 'x');
             r.chunked = true;
             return r;
         }(),
         ""},
        {"chunked, one byte more",
         [] {
             TerminalReply r;
             r.body = std::string(kTerminalResponseMax + 1, 'x');
             r.chunked = true;
             return r;
         }(),
         s::kTooMuchData},
        {"truncated",
         [] {
             TerminalReply r;
             r.body = "<DeviceInfo>";
             r.declared_length = 1'000;
             return r;
         }(),
         s::kResponseInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fake();
        setup_.ca_certificate_pem = fake_->ca_pem();
        fake_->queue(std::string(kDeviceInfoPath), c.reply);
        auto answer = send(kDeviceInfoPath);
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // Success is checked by length, which shows the whole body arrived and is returned,
            // including one exactly at the cap.
            EXPECT_EQ(answer->size(), c.reply.body.size());
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), c.expected);
        }
    }
}

// fetch_terminal_capabilities builds its own client from the setup and options. It reads the
// device identity first, then the capabilities, and returns the identity. maxResults must be
// present inside an AcsEventCond object, and a null value counts. A wrong shape gives
// kNoEventSearch, while text that does not parse as JSON, including JSON followed by trailing
// text, gives kCapabilitiesInvalid.
TEST_F(TerminalClientTest, CapabilitiesTable) {
    struct Case {
        std::string body;
        std::string_view expected;  // empty: the identity
    } cases[] = {
        {R"({"AcsEvent":{"AcsEventCond":{"maxResults":30}}})", ""},
        {R"({"AcsEvent":{"AcsEventCond":{"maxResults":null}}})", ""},
        {R"({"AcsEvent":{"AcsEventCond":{}}})", s::kNoEventSearch},
        {R"({"AcsEvent":[{"AcsEventCond":{"maxResults":30}}]})", s::kNoEventSearch},
        {R"([])", s::kNoEventSearch},
        {"<AcsEvent/>", s::kCapabilitiesInvalid},
        {R"({"AcsEvent":{}} x)", s::kCapabilitiesInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fresh_fake();
        // No credentials are set on these fakes, so each path is answered on the first send,
        // without a challenge.
        setup_.ca_certificate_pem = fake_->ca_pem();
        fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
        fake_->queue("/ISAPI/AccessControl/AcsEvent/capabilities", TerminalReply::json(c.body));
        auto identity = fetch_terminal_capabilities(guard(), setup_, options());
        if (c.expected.empty()) {
            ASSERT_TRUE(identity.has_value()) << identity.error();
            EXPECT_EQ(identity->serial_number, "ACT100-TEST0001");
        } else {
            ASSERT_FALSE(identity.has_value());
            EXPECT_EQ(identity.error(), c.expected);
        }
        // Two requests in every case, the capabilities request second, so a capability failure is
        // reported only after the identity was read.
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, kCapabilitiesPath);
    }
}

// One client is reused while the setup passed on each call changes. This shows the serial check
// reads the setup given to the call, not the one the client was built from.
TEST_F(TerminalClientTest, SerialCheck) {
    fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
    auto client = build_terminal_client(setup_, options());
    ASSERT_TRUE(client.has_value());

    EXPECT_TRUE(fetch_terminal_identity(guard(), *client, setup_).has_value());
    // With no expected serial set, any serial is accepted; once set, the trimmed reported serial
    // must equal it exactly.
    setup_.expected_serial = "ACT100-TEST0001";
    EXPECT_TRUE(fetch_terminal_identity(guard(), *client, setup_).has_value());
    setup_.expected_serial = "ACT100-TEST0002";
    auto other = fetch_terminal_identity(guard(), *client, setup_);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), s::kDifferentTerminal);
    // Byte for byte: the reported serial is trimmed, the saved one is not.
    setup_.expected_serial = "ACT100-test0001";
    EXPECT_FALSE(fetch_terminal_identity(guard(), *client, setup_).has_value());
}

TEST_F(TerminalClientTest, SavedCaSitsBesideTheDefaultRootsOfThisClientOnly) {
    fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
    // The observer receives the number of certificates in the client's trust store. More than one
    // means the saved CA was added beside the default roots rather than replacing them.
    std::size_t trusted = 0;
    auto observed = options();
    observed.test_store_observer = [&](std::size_t count) { trusted = count; };
    auto client = build_terminal_client(setup_, observed);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(
        send_terminal_request(guard(), *client, setup_, "GET", kDeviceInfoPath, std::nullopt)
            .has_value());
    // The saved CA (it verified the terminal) and the default roots beside it.
    EXPECT_GT(trusted, 1u);

    // The next client, without the CA, does not trust the terminal: nothing leaked.
    setup_.ca_certificate_pem.reset();
    // send() builds a new client, so this shows that the earlier client's added CA did not carry
    // over to later clients.
    auto refused = send(kDeviceInfoPath);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), s::kUnreachable);
    // Nor does a client trusting another CA.
    setup_.ca_certificate_pem = test::make_test_certificates("other.test").ca_pem;
    refused = send(kDeviceInfoPath);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), s::kUnreachable);
    // Only the first, trusted send produced a request. The refused handshakes never reached the
    // point of an HTTP request that the fake records.
    EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(TerminalClientTest, LoopbackRewriteKeepsTheAddressForTls) {
    fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
    // IPv6 is rewritten too.
    setup_.address = "https://[fd00::5]:8443";
    EXPECT_TRUE(send(kDeviceInfoPath).has_value());
    // The certificate does not name this address: refused, though it reached the same server.
    setup_.address = "https://192.168.1.21";
    auto refused = send(kDeviceInfoPath);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), s::kUnreachable);
}

TEST_F(TerminalClientTest, EnvironmentProxyIsIgnored) {
    fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // The variables are removed right after the send and before any check, so no later test in the
    // process sees them.
    auto answer = send(kDeviceInfoPath);
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    EXPECT_TRUE(answer.has_value()) << answer.error();
}

TEST_F(TerminalClientTest, RequestRules) {
    auto client = build_terminal_client(setup_, options());
    ASSERT_TRUE(client.has_value());
    // Only exact known targets are allowed. An added query, a change of letter case, and the
    // AcsEvent path without the query that kAcsEventPath carries are all refused as
    // kUnsupportedQuery.
    for (std::string_view path : {"/ISAPI/System/deviceInfo?x", "/ISAPI/System/deviceinfo",
                                  "/ISAPI/AccessControl/AcsEvent"}) {
        auto answer = send_terminal_request(guard(), *client, setup_, "GET", path, std::nullopt);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), s::kUnsupportedQuery);
    }
    // Text that cannot be written as JSON.
    auto bad = send_terminal_request(guard(), *client, setup_, "POST", kAcsEventPath,
                                     nlohmann::json("\xff"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), s::kInvalidQuery);
    // The setup is checked again before every request.
    auto changed = setup_;
    // The client was built from a valid setup, but the setup passed to the call is validated again
    // and refused.
    changed.password = " ";
    auto refused =
        send_terminal_request(guard(), *client, changed, "GET", kDeviceInfoPath, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), s::kSetupDetails);
    // Every refusal in this test happens before anything is sent.
    EXPECT_TRUE(fake_->requests().empty());
}

// ---------------------------------------------------------------------------------------------
// The guarded wait.

TEST_F(TerminalClientTest, DeadlineOnTheInjectedClock) {
    // The fake clock is used directly here, with the deadline given explicitly instead of through
    // guard().
    fake_->queue(std::string(kDeviceInfoPath), TerminalReply::xml(std::string(kDeviceXml)));
    auto client = build_terminal_client(setup_, options());
    ASSERT_TRUE(client.has_value());
    const std::uint64_t generation = core::capture_workspace_generation(*desktop_);

    // A check exactly at the deadline counts as reached.
    TerminalGuard at_deadline{*desktop_, generation, clock_, clock_.monotonic()};
    auto late =
        send_terminal_request(at_deadline, *client, setup_, "GET", kDeviceInfoPath, std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), s::kTimedOut);

    // With the generation also moved, the generation wins.
    desktop_->workspace_generation->fetch_add(1);
    auto moved =
        send_terminal_request(at_deadline, *client, setup_, "GET", kDeviceInfoPath, std::nullopt);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), core::kGenerationMovedSentence);
    EXPECT_TRUE(fake_->requests().empty());

    // One deadline covers the whole operation: 1 ns before it, the request still goes.
    TerminalGuard just_before{*desktop_, core::capture_workspace_generation(*desktop_), clock_,
                              clock_.monotonic() + 1ns};
    EXPECT_TRUE(
        send_terminal_request(just_before, *client, setup_, "GET", kDeviceInfoPath, std::nullopt)
            .has_value());
}

// Starts a request that hangs, waits until the fake holds it, then runs `interrupt` and measures
// how long the request takes to end after it.
template <typename Interrupt>
std::pair<std::expected<std::string, std::string>, std::chrono::milliseconds> interrupt_hang(
    FakeTerminal& fake, const TerminalGuard& guard, const TerminalClient& client,
    const records::TerminalSetup& setup, Interrupt interrupt) {
    // The request runs on its own thread, and the lambda captures everything by reference. That is
    // safe only because pending.get() below waits for the request to finish before the referenced
    // objects go out of scope.
    auto pending = std::async(std::launch::async, [&] {
        return send_terminal_request(guard, client, setup, "GET", kDeviceInfoPath, std::nullopt);
    });
    // Polls until the fake holds the request, giving up after 5 s, so the interrupt lands on a
    // request already in flight rather than one not yet sent.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (fake.hanging() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake.hanging(), 1u);
    // Timing starts at the interrupt, so `took` measures only how fast the client reacts to it.
    const auto start = std::chrono::steady_clock::now();
    interrupt();
    auto result = pending.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return {std::move(result), took};
}

TEST_F(TerminalClientTest, GenerationChangeEndsAHangingRequestWithinAboutRepoll) {
    TerminalReply hang;
    hang.hang = true;
    fake_->queue(std::string(kDeviceInfoPath), hang);
    auto client = build_terminal_client(setup_, options());
    ASSERT_TRUE(client.has_value());
    // The temporary guard lives until the end of the full expression, and interrupt_hang waits for
    // the request inside that expression. The fake never answers, so only the generation bump can
    // end the request, and it must do so within 600 ms.
    auto [result, took] = interrupt_hang(*fake_, guard(), *client, setup_,
                                         [&] { desktop_->workspace_generation->fetch_add(1); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), core::kGenerationMovedSentence);
    EXPECT_LT(took, 600ms);
}

TEST_F(TerminalClientTest, DeadlineEndsAHangingRequest) {
    TerminalReply hang;
    hang.hang = true;
    fake_->queue(std::string(kDeviceInfoPath), hang);
    auto client = build_terminal_client(setup_, options());
    ASSERT_TRUE(client.has_value());
    // The guard's deadline is fixed when it is captured. Advancing the fake clock by
    // kTerminalCommandDeadline then reaches that deadline, and a check at the deadline counts as
    // reached, as the earlier test showed.
    const auto g = guard();
    auto [result, took] = interrupt_hang(*fake_, g, *client, setup_,
                                         [&] { clock_.advance(kTerminalCommandDeadline); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), s::kTimedOut);
    EXPECT_LT(took, 600ms);
}

}  // namespace
}  // namespace bv::readers
