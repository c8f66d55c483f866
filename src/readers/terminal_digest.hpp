// HTTP Digest access authentication (RFC 7616) for the terminal client: reads the challenges of
// the "WWW-Authenticate" headers and computes the "Authorization" answer for one request.
//
// Promises:
// - MD5, SHA-256 and their "-sess" forms; quality of protection "auth", or "auth-int" over the
//   request body; the legacy answer when the challenge names no quality of protection. A "-sess"
//   algorithm without a quality of protection has no valid answer (its client nonce could not be
//   sent) and is never answered.
// - A terminal may offer several challenges, in several headers and several to a header
//   (RFC 7235 section 4.1); the first one this client can answer, in the terminal's order, is
//   answered. Every challenge is read under the same limits.
// - Algorithm and qop tokens are compared without regard to case, quoted or not.
// - The digest URI is the request path with its query; the user name and every echoed value are
//   written as quoted strings with '"' and '\' escaped.
// - Every failure is one fixed sentence; the password never appears in one.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::readers {

inline constexpr std::size_t kDigestChallengeMax = 4'096;

namespace digest_sentence {
inline constexpr std::string_view kInvalidChallenge =
    "The terminal returned an invalid sign-in challenge.";
inline constexpr std::string_view kNotDigest =
    "The terminal must support HTTP Digest authentication.";
inline constexpr std::string_view kUnsupported = "The terminal's sign-in challenge is unsupported.";
}  // namespace digest_sentence

enum class DigestAlgorithm { md5, md5_sess, sha256, sha256_sess };
enum class DigestQop { none, auth, auth_int };

// One Digest challenge as the terminal sent it. Values are unquoted and unescaped.
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::optional<std::string> opaque;
    // Absent means MD5.
    std::optional<std::string> algorithm;
    // The raw qop list; absent for a legacy challenge.
    std::optional<std::string> qop;
};

// Reads every challenge of the header values, in order, and gives the first Digest challenge that
// digest_authorization can answer. Failures, the first met in reading order:
// - kInvalidChallenge: a control character anywhere (below U+0020, U+007F to U+009F, also behind
//   a quoted-pair escape), or a challenge longer than kDigestChallengeMax bytes. A challenge runs
//   from its scheme (from the start of its header for the first) to the comma after it (to the
//   end of its header for the last), so a header of one challenge is measured whole; one that
//   cannot be read runs to the end of its header.
// - kNotDigest: text that is not a list of challenges (RFC 7235 grammar), a parameter named twice
//   in one challenge, a Digest challenge without a realm or a nonce; and, when all were read, no
//   Digest challenge at all.
// - kUnsupported: Digest challenges, none of which can be answered.
std::expected<DigestChallenge, std::string> read_digest_challenges(
    std::span<const std::string_view> headers);

// The same for one header value.
std::expected<DigestChallenge, std::string> parse_digest_challenge(std::string_view header);

struct DigestRequest {
    std::string_view username;
    std::string_view password;
    std::string_view method;
    // The request target: path and query.
    std::string_view uri;
    std::string_view body;
};

// The Authorization value for the challenge with this client nonce (kUnsupported when the
// algorithm or every offered qop is unknown, or for a "-sess" algorithm without a qop).
// "auth-int" is chosen when offered and the request has a body, else "auth" when offered.
std::expected<std::string, std::string> digest_authorization(const DigestChallenge& challenge,
                                                             const DigestRequest& request,
                                                             std::string_view cnonce);

// A fresh client nonce: 32 lower-case hexadecimal digits from the system random source.
std::string new_digest_cnonce();

}  // namespace bv::readers
