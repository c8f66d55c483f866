// The terminal's sign-in challenge reader and Digest answer. Properties: the verdict is stable
// and always one of the fixed sentences; text over the limit or with control characters is
// always the invalid-challenge sentence, and a control hidden behind an escape may be too; a
// challenge that reads survives a round trip through its quoted form; an answer is one clean
// header value that never carries the password unless the challenge itself did.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "readers/terminal_digest.hpp"

namespace {

using namespace bv::readers;

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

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

std::string quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string header_of(const DigestChallenge& c) {
    std::string out = "Digest realm=" + quoted(c.realm) + ", nonce=" + quoted(c.nonce);
    if (c.opaque)
        out += ", opaque=" + quoted(*c.opaque);
    if (c.algorithm)
        out += ", algorithm=" + quoted(*c.algorithm);
    if (c.qop)
        out += ", qop=" + quoted(*c.qop);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view data(reinterpret_cast<const char*>(bytes), size);
    const auto parsed = parse_digest_challenge(data);
    const auto again = parse_digest_challenge(data);
    check(parsed.has_value() == again.has_value());

    if (data.size() > kDigestChallengeMax || has_control(data)) {
        check(!parsed && parsed.error() == digest_sentence::kInvalidChallenge);
        return 0;
    }
    // Without its backslashes the text holds every run of unescaped characters that has none.
    std::string unescaped;
    for (char c : data) {
        if (c != '\\')
            unescaped += c;
    }
    if (!parsed) {
        check(parsed.error() == again.error());
        // A control may only show once escapes are undone.
        check(parsed.error() == digest_sentence::kNotDigest ||
              (parsed.error() == digest_sentence::kInvalidChallenge && has_control(unescaped)));
        return 0;
    }

    const std::string rebuilt = header_of(*parsed);
    if (rebuilt.size() <= kDigestChallengeMax) {
        const auto round = parse_digest_challenge(rebuilt);
        check(round.has_value());
        check(round->realm == parsed->realm && round->nonce == parsed->nonce &&
              round->opaque == parsed->opaque && round->algorithm == parsed->algorithm &&
              round->qop == parsed->qop);
    }

    constexpr std::string_view password = "fuzz-pass-marker";
    const auto answer = digest_authorization(
        *parsed, {"fuzz-user", password, "POST", "/ISAPI/AccessControl/AcsEvent?format=json", "{}"},
        "0123456789abcdef0123456789abcdef");
    if (!answer) {
        check(answer.error() == digest_sentence::kUnsupported);
        return 0;
    }
    check(answer->starts_with("Digest username=\"fuzz-user\""));
    check(!has_control(*answer));
    if (answer->find(password) != std::string::npos)
        check(unescaped.find(password) != std::string::npos);
    return 0;
}
