// The terminal's Digest answers, pinned by vectors computed outside this code (Python's hashlib)
// from the inputs of RFC 7616 section 3.9.1, and the reading of challenges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readers/terminal.hpp"
#include "readers/terminal_digest.hpp"

namespace bv::readers {
namespace {

// RFC 7616 section 3.9.1.
constexpr std::string_view kRealm = "http-auth@example.org";
constexpr std::string_view kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr std::string_view kOpaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
// The client nonce is fixed so the answers can match the precomputed vectors. Fresh nonces come
// from new_digest_cnonce.
constexpr std::string_view kCnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr std::string_view kUser = "Mufasa";
constexpr std::string_view kPassword = "Circle of Life";

// Builds one Digest challenge with the example's realm, nonce and opaque. qop is quoted, so a list
// such as "auth, auth-int" stays one value. The algorithm goes out as a bare token.
std::string challenge(std::string_view algorithm, std::string_view qop) {
    return "Digest realm=\"" + std::string(kRealm) + "\", qop=\"" + std::string(qop) +
           "\", algorithm=" + std::string(algorithm) + ", nonce=\"" + std::string(kNonce) +
           "\", opaque=\"" + std::string(kOpaque) + "\"";
}

// Returns the quoted value that follows `response="`, or an empty string when the header has none.
// An empty string never equals a vector's hex digest. If no closing quote follows, find gives npos
// and substr takes the rest of the header.
std::string response_of(const std::string& authorization) {
    const std::string key = "response=\"";
    const auto at = authorization.find(key);
    if (at == std::string::npos)
        return {};
    return authorization.substr(at + key.size(),
                                authorization.find('"', at + key.size()) - at - key.size());
}

// One vector: the challenge's algorithm and qop, the request fields given to digest_authorization,
// and the response hex expected back.
struct Vector {
    const char* name;
    std::string_view algorithm;
    std::string_view qop;
    std::string_view user;
    std::string_view method;
    std::string_view uri;
    // Hashed only when qop is auth-int. The other rows leave it empty.
    std::string_view body;
    std::string_view response;
};

// Computed once with Python:
//   HA1 = H(user ":" realm ":" password); for -sess HA1 = H(HA1 ":" nonce ":" cnonce)
//   HA2 = H(method ":" uri), or for auth-int H(method ":" uri ":" H(body))
//   response = H(HA1 ":" nonce ":00000001:" cnonce ":" qop ":" HA2)
const Vector kVectors[] = {
    {"md5 (RFC 7616)", "MD5", "auth", kUser, "GET", "/dir/index.html", "",
     "8ca523f5e9506fed4657c9700eebdbec"},
    {"sha256 (RFC 7616)", "SHA-256", "auth", kUser, "GET", "/dir/index.html", "",
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    {"md5-sess", "MD5-sess", "auth", kUser, "GET", "/dir/index.html", "",
     "e783283f46242139c486a698fec7211d"},
    {"sha256-sess, token in other case", "sha-256-SESS", "auth", kUser, "GET", "/dir/index.html",
     "", "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
    {"sha256 auth-int over the body, query in the uri", "SHA-256", "auth-int", kUser, "POST",
     "/ISAPI/AccessControl/AcsEvent?format=json", R"({"AcsEventCond":{}})",
     "e55132a23defb45e4d090afc47e88e71a9278233aad89e81676c35c4f37a95b9"},
    {"md5 auth-int without a body", "MD5", "auth-int", kUser, "GET", "/ISAPI/System/deviceInfo", "",
     "f0a272278bc99d6cf8fcd50c2b22285e"},
    {"escaped user name", "MD5", "auth", R"(Mu"fa\sa)", "GET", "/dir/index.html", "",
     "b15f41efb4ce71311ff72c19b5aec125"},
};

// Besides the response hash, each answer must echo the uri as sent (query included), qop with the
// first nonce count, the fixed cnonce, and the challenge's opaque.
TEST(TerminalDigest, AnswersMatchIndependentVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        auto parsed = parse_digest_challenge(challenge(v.algorithm, v.qop));
        ASSERT_TRUE(parsed.has_value());
        auto answer =
            digest_authorization(*parsed, {v.user, kPassword, v.method, v.uri, v.body}, kCnonce);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(response_of(*answer), v.response);
        EXPECT_NE(answer->find("uri=\"" + std::string(v.uri) + "\""), std::string::npos);
        // qop goes out unquoted and nc is 00000001. That matches the ":00000001:" in the vectors'
        // response formula.
        EXPECT_NE(answer->find("qop=" + std::string(v.qop) + ", nc=00000001, cnonce=\"" +
                               std::string(kCnonce) + "\""),
                  std::string::npos);
        EXPECT_NE(answer->find("opaque=\"" + std::string(kOpaque) + "\""), std::string::npos);
    }
}

// Inside the quoted username, a double quote and a backslash each get a backslash in front. So
// Mu"fa\sa is written as Mu\"fa\\sa, and the header still opens with username followed by realm.
TEST(TerminalDigest, UserNameIsQuoteEscaped) {
    auto parsed = parse_digest_challenge(challenge("MD5", "auth"));
    ASSERT_TRUE(parsed.has_value());
    auto answer = digest_authorization(
        *parsed, {R"(Mu"fa\sa)", kPassword, "GET", "/dir/index.html", ""}, kCnonce);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with(R"(Digest username="Mu\"fa\\sa", realm=")")) << *answer;
}

// With both "auth" and "auth-int" offered, a POST with a body gives the same response as the
// auth-int vector. A GET without a body answers with plain auth.
TEST(TerminalDigest, AuthIntCoversAPostBodyWhenBothAreOffered) {
    auto parsed = parse_digest_challenge(challenge("SHA-256", "auth, auth-int"));
    ASSERT_TRUE(parsed.has_value());
    auto post =
        digest_authorization(*parsed,
                             {kUser, kPassword, "POST", "/ISAPI/AccessControl/AcsEvent?format=json",
                              R"({"AcsEventCond":{}})"},
                             kCnonce);
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(response_of(*post),
              "e55132a23defb45e4d090afc47e88e71a9278233aad89e81676c35c4f37a95b9");
    auto get =
        digest_authorization(*parsed, {kUser, kPassword, "GET", "/dir/index.html", ""}, kCnonce);
    ASSERT_TRUE(get.has_value());
    // The trailing comma matters: "qop=auth-int," would not match "qop=auth,".
    EXPECT_NE(get->find("qop=auth,"), std::string::npos);
}

// Each client nonce is 32 characters. Two calls in a row must differ.
TEST(TerminalDigest, FreshClientNonces) {
    const std::string a = new_digest_cnonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, new_digest_cnonce());
}

// Each row is the WWW-Authenticate header values of one refusal, in order.
TEST(TerminalDigest, ChallengeTable) {
    const std::string invalid(digest_sentence::kInvalidChallenge);
    const std::string not_digest(digest_sentence::kNotDigest);
    const std::string unsupported(digest_sentence::kUnsupported);
    // The Digest prefix, then filler 'a's, then the closing quote, make a challenge exactly
    // kDigestChallengeMax bytes long. The row that adds one space shows that a single byte more is
    // refused as invalid.
    std::string long_challenge = "Digest realm=\"r\", nonce=\"n\", opaque=\"";
    long_challenge += std::string(kDigestChallengeMax - long_challenge.size() - 1, 'a') + "\"";
    ASSERT_EQ(long_challenge.size(), kDigestChallengeMax);
    // A Basic challenge of the same maximal length. It shows that the limit applies to each
    // challenge alone, not to a whole header.
    std::string long_basic = "Basic realm=\"";
    long_basic += std::string(kDigestChallengeMax - long_basic.size() - 1, 'b') + "\"";
    ASSERT_EQ(long_basic.size(), kDigestChallengeMax);
    // The three challenges differ by nonce so a row can tell which one was answered. SHA-512-256
    // cannot be answered, so the md5 one after it is picked.
    const std::string md5 = "Digest realm=\"r\", nonce=\"md5\", algorithm=MD5";
    const std::string sha256 = "Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256, qop=auth";
    const std::string sha512 = "Digest realm=\"r\", nonce=\"512\", algorithm=SHA-512-256";
    struct Case {
        std::vector<std::string> headers;
        // An empty expected value means the headers must produce an answer. It is the default for
        // rows that give only headers.
        std::string expected;     // empty: answered
        // The rows with several challenges name the nonce of the one they expect. All other rows
        // use "n".
        std::string nonce = "n";  // of the challenge answered
    } cases[] = {
        {{long_challenge}, ""},
        {{long_challenge + " "}, invalid},
        {{"Digest realm=\"r\",\tnonce=\"n\""}, invalid},
        {{"Digest realm=\"r\", nonce=\"n\xc2\x85\""}, invalid},
        {{"Digest realm=\"r\", nonce=\"n\xc2\\\x85\""}, invalid},
        {{"Basic realm=\"r\""}, not_digest},
        {{"Digest"}, not_digest},
        {{"Digest realm=\"r\""}, not_digest},
        {{"Digest realm=\"r\", nonce=\"n"}, not_digest},
        {{"Digest realm=\"r\", realm=\"s\", nonce=\"n\""}, not_digest},
        {{"DIGEST realm=\"r\", nonce=\"n\""}, ""},
        {{"Digest realm=r, nonce=n, qop=auth, algorithm=\"md5\""}, ""},
        {{"Digest realm=\"a \\\"b\\\"\", nonce=\"n\", qop=\"AUTH\""}, ""},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-1"}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf\""}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", qop=\"\""}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf, auth\""}, ""},
        // A client nonce needs a qop: no valid answer exists for these.
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=\"sha-256-SESS\""}, unsupported},
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess, qop=\"auth\""}, ""},
        // Several challenges, in one header or several: the first this client can answer, in the
        // terminal's order.
        {{"Basic realm=\"r\", " + md5}, "", "md5"},
        {{"Basic realm=\"r\"", md5}, "", "md5"},
        {{sha512, md5}, "", "md5"},
        {{sha512 + ", " + md5}, "", "md5"},
        {{sha256, md5}, "", "sha"},
        {{md5 + ", " + sha256}, "", "md5"},
        {{"Negotiate abc==, " + sha256 + ", Basic"}, "", "sha"},
        {{", Basic , , " + md5 + ",, Bearer realm=\"x\", error=\"e\","}, "", "md5"},
        {{sha512, "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess"}, unsupported},
        {{"Basic realm=\"r\"", "Negotiate"}, not_digest},
        {{}, not_digest},
        // The limits hold for each challenge: its length (separators between challenges belong
        // to none), its characters, each parameter once.
        {{long_basic + ", " + long_challenge}, ""},
        {{long_basic, long_challenge}, ""},
        {{md5 + ", " + long_basic + "b"}, invalid},
        {{long_basic + "b, " + md5}, invalid},
        {{md5, long_challenge + " "}, invalid},
        {{md5, "Basic realm=\"r\"\x7f"}, invalid},
        {{"Basic realm=\"r\", realm=\"s\", " + md5}, not_digest},
        {{md5, "Digest realm=\"r\", nonce=\"n\", nonce=\"m\""}, not_digest},
        // A challenge that cannot be read runs to the end of its header.
        {{md5 + ", Basic realm=\"" + std::string(kDigestChallengeMax, 'b')}, invalid},
        {{md5 + ", Basic realm=\"b"}, not_digest},
        // Every Digest challenge needs its realm and nonce, also one that is not answered.
        {{md5, "Digest realm=\"r\""}, not_digest},
        {{"Digest nonce=\"n\"", md5}, not_digest},
        {{"Digest abc==", md5}, not_digest},
        // Grammar: parameters need their commas and never follow a token68.
        {{"Digest realm=\"r\" nonce=\"n\""}, not_digest},
        {{"Basic abc== realm=\"r\", " + md5}, not_digest},
        {{"Basic=abc, " + md5}, not_digest},
        {{"Digest,realm=\"r\",nonce=\"n\""}, not_digest},
        {{"Digest , realm=\"r\",nonce=\"n\""}, ""},
    };
    // The password is fixed so the loop can check that it never appears in the Authorization value
    // itself.
    records::TerminalSetup setup;
    setup.username = "operator";
    setup.password = "not-a-real-password";
    for (const auto& c : cases) {
        // The trace shows the last header cut to 80 bytes, because some headers run to the full
        // challenge limit.
        SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.back().substr(0, 80));
        auto answer =
            answer_digest_challenge(setup, c.headers, "GET", "/ISAPI/System/deviceInfo", "");
        if (c.expected.empty()) {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_TRUE(answer->starts_with("Digest username=\"operator\""));
            EXPECT_NE(answer->find("nonce=\"" + c.nonce + "\""), std::string::npos) << *answer;
            EXPECT_EQ(answer->find("not-a-real-password"), std::string::npos);
        } else {
            // An unexpected success is prefixed with "answered: ". It can then never equal a
            // sentence, and the failure message shows the answer.
            EXPECT_EQ(answer.has_value() ? "answered: " + *answer : answer.error(), c.expected);
        }
    }
}

// A challenge without qop gets the legacy answer, with no qop and no cnonce parameter, even though
// a cnonce "c" is passed.
TEST(TerminalDigest, LegacyChallengeWithoutQop) {
    auto parsed = parse_digest_challenge("Digest realm=\"r\", nonce=\"n\"");
    ASSERT_TRUE(parsed.has_value());
    auto answer = digest_authorization(*parsed, {"u", "p", "GET", "/x", ""}, "c");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->find("qop="), std::string::npos);
    EXPECT_EQ(answer->find("cnonce="), std::string::npos);
}

}  // namespace
}  // namespace bv::readers
