// The terminal's sign-in challenges and Digest answer. The input is the WWW-Authenticate header
// values of one refusal, separated by line feeds (which no header value can hold), each trimmed
// of white space at its ends as the client trims it. Properties: the verdict is stable and
// always one of the fixed sentences; a control character anywhere is always the
// invalid-challenge sentence, and a control hidden behind an escape may be too; the headers read
// as one header joined with ", " (RFC 7230 section 3.2.2) answer the same challenge, or are
// unsupported alike (a challenge is measured from its scheme to the comma after it); the challenge
// picked survives a round trip through its quoted form; an answer is one clean header value that
// never carries the password unless a challenge did.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "readers/terminal_digest.hpp"

namespace {

using namespace bv::readers;
using bv::fuzz::check;

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string quoted_string(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string header_of(const DigestChallenge& c) {
    std::string out =
        "Digest realm=" + quoted_string(c.realm) + ", nonce=" + quoted_string(c.nonce);
    if (c.opaque)
        out += ", opaque=" + quoted_string(*c.opaque);
    if (c.algorithm)
        out += ", algorithm=" + quoted_string(*c.algorithm);
    if (c.qop)
        out += ", qop=" + quoted_string(*c.qop);
    return out;
}

bool same(const DigestChallenge& a, const DigestChallenge& b) {
    return a.realm == b.realm && a.nonce == b.nonce && a.opaque == b.opaque &&
           a.algorithm == b.algorithm && a.qop == b.qop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data = bv::fuzz::as_text(bytes, size);
    std::vector<std::string_view> headers;
    for (std::size_t start = 0; start <= data.size();) {
        const std::size_t end = std::min(data.find('\n', start), data.size());
        headers.push_back(trim_ows(data.substr(start, end - start)));
        start = end + 1;
    }

    const auto parsed = read_digest_challenges(headers);
    const auto again = read_digest_challenges(headers);
    check(parsed.has_value() == again.has_value(), "the verdict is stable");

    bool control = false;
    std::string joined;
    for (std::string_view header : headers) {
        control = control || has_control(header);
        // A header of separators alone offers nothing; joined last, it would lengthen the
        // challenge before it.
        if (header.find_first_not_of(", \t") == std::string_view::npos)
            continue;
        joined += joined.empty() ? "" : ", ";
        joined += header;
    }
    if (control) {
        check(!parsed && parsed.error() == digest_sentence::kInvalidChallenge,
              "a control character makes the challenge invalid");
        return 0;
    }
    // Without its backslashes the text holds every run of unescaped characters that has none.
    std::string unescaped;
    for (char c : data) {
        if (c != '\\')
            unescaped += c;
    }

    const std::string_view one = joined;
    const auto as_one = read_digest_challenges({&one, 1});
    if (!parsed) {
        check(parsed.error() == again.error(), "the sentence is stable");
        // A control may only show once escapes are undone.
        check(parsed.error() == digest_sentence::kNotDigest ||
                  parsed.error() == digest_sentence::kUnsupported ||
                  (parsed.error() == digest_sentence::kInvalidChallenge &&
                   (has_control(unescaped) || size > kDigestChallengeMax)),
              "a failure is one of the fixed sentences");
        if (parsed.error() == digest_sentence::kUnsupported)
            check(!as_one && as_one.error() == digest_sentence::kUnsupported,
                  "joined headers are unsupported alike");
        return 0;
    }
    check(as_one.has_value() && same(*as_one, *parsed), "joined headers answer the same");

    const std::string rebuilt = header_of(*parsed);
    if (rebuilt.size() <= kDigestChallengeMax) {
        const auto round = parse_digest_challenge(rebuilt);
        check(round.has_value() && same(*round, *parsed), "the challenge survives a round trip");
    }

    constexpr std::string_view password = "fuzz-pass-marker";
    const auto answer = digest_authorization(
        *parsed, {"fuzz-user", password, "POST", "/ISAPI/AccessControl/AcsEvent?format=json", "{}"},
        "0123456789abcdef0123456789abcdef");
    check(answer.has_value(), "the challenge picked is answered");
    check(answer->starts_with("Digest username=\"fuzz-user\""), "the answer names the user");
    check(!has_control(*answer), "the answer is one clean header value");
    if (answer->find(password) != std::string::npos)
        check(unescaped.find(password) != std::string::npos,
              "the password shows only where a challenge held it");
    return 0;
}
