/*
 * Reads the challenges of "WWW-Authenticate" header values, keeps the first Digest challenge this
 * client can answer, and builds the "Authorization" value for one request. read_digest_challenges
 * first scans every raw header for control characters. It then splits each header into
 * ReadChallenge records with read_header and its Cursor, and turns the Digest ones into
 * DigestChallenge values with digest_parameters. Each offered challenge is tested with answerable,
 * which uses the same read_algorithm and choose_qop that digest_authorization later uses. Callers
 * take a client nonce from new_digest_cnonce and pass it, with the challenge and the request, to
 * digest_authorization, which hashes through OpenSSL's EVP_Digest.
 */
#include "readers/terminal_digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace bv::readers {
namespace {

namespace sentence = digest_sentence;

// ASCII only: any byte outside 'A'..'Z', including every byte of 0x80 and above, is returned
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Used for schemes, algorithm names and qop items, so "sha-256" equals "SHA-256" but strings of
// different byte length never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A letter, a digit, or one of `others`.
bool is_name_char(char c, std::string_view others) {
    // Plain ASCII range tests with no locale involved, so a byte of 0x80 or above is never a
    // letter here.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return others.find(c) != std::string_view::npos;
}

bool is_token_char(char c) {
    // The punctuation set is the HTTP tchar set; space, '=', ',', '"' and '\' end a token.
    return is_name_char(c, "!#$%&'*+-.^_`|~");
}

// A small cursor over the header value (RFC 7235 challenge grammar).
struct Cursor {
    // A view: the header text must outlive the cursor and every scheme view taken from it.
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    // No bounds check: callers test done() first.
    char peek() const { return text[pos]; }
    void skip_ows() {
        while (!done() && (peek() == ' ' || peek() == '\t'))
            ++pos;
    }
    // Gives an empty view when the cursor is not on a token character; every caller reads that as
    // an unreadable challenge.
    std::string_view token() {
        const std::size_t start = pos;
        while (!done() && is_token_char(peek()))
            ++pos;
        return text.substr(start, pos - start);
    }
    // A quoted string without its quotes, quoted pairs resolved; nullopt when it never closes.
    std::optional<std::string> quoted() {
        std::string value;
        // Precondition: the cursor is on the opening '"'; it is skipped unchecked.
        ++pos;  // the opening quote
        while (!done()) {
            const char c = text[pos++];
            if (c == '"')
                return value;
            if (c == '\\') {
                if (done())
                    return std::nullopt;
                value += text[pos++];
            } else {
                value += c;
            }
        }
        return std::nullopt;
    }
};

// Applied only to the finished Authorization value, so a CR, LF or other control byte echoed from
// the request or the challenge makes the answer fail.
bool has_control(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// A character below U+0020 or in U+007F to U+009F (C1 controls are the UTF-8 pairs C2 80..C2 9F).
bool has_challenge_control(std::string_view text) {
    // For example "\xC2\x85" is refused, while a lone 0xC2 as the last byte is not.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
    }
    return false;
}

// An absent algorithm reads as MD5; an unknown name gives nullopt, which both answerable and
// digest_authorization refuse.
std::optional<DigestAlgorithm> read_algorithm(const std::optional<std::string>& name) {
    if (!name)
        return DigestAlgorithm::md5;
    if (iequals(*name, "MD5"))
        return DigestAlgorithm::md5;
    if (iequals(*name, "MD5-sess"))
        return DigestAlgorithm::md5_sess;
    if (iequals(*name, "SHA-256"))
        return DigestAlgorithm::sha256;
    if (iequals(*name, "SHA-256-sess"))
        return DigestAlgorithm::sha256_sess;
    return std::nullopt;
}

// Always writes the canonical spelling, whatever case the terminal used; the final return is
// reached only for a value outside the enum.
std::string_view algorithm_name(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::md5:
            return "MD5";
        case DigestAlgorithm::md5_sess:
            return "MD5-sess";
        case DigestAlgorithm::sha256:
            return "SHA-256";
        case DigestAlgorithm::sha256_sess:
            return "SHA-256-sess";
    }
    return "MD5";
}

// Splits the qop list on commas, trims spaces and tabs, and ignores unknown items. "auth-int" is
// chosen when the request has a body or "auth" is not offered: "auth, auth-int" gives auth with no
// body and auth_int with one, "auth-int" alone gives auth_int over an empty body, and "token"
// alone gives nullopt.
std::optional<DigestQop> choose_qop(const std::optional<std::string>& offered, bool has_body) {
    if (!offered)
        return DigestQop::none;
    bool auth = false;
    bool auth_int = false;
    std::string_view list = *offered;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (iequals(item, "auth"))
            auth = true;
        else if (iequals(item, "auth-int"))
            auth_int = true;
        // The last item has no comma after it.
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    if (auth_int && (has_body || !auth))
        return DigestQop::auth_int;
    if (auth)
        return DigestQop::auth;
    return std::nullopt;
}

// Lower-case hex of MD5 (32 digits) or SHA-256 (64 digits) for the -sess forms too; an OpenSSL
// failure gives an empty string, which digest_authorization tests for.
std::string hex_digest(DigestAlgorithm algorithm, std::string_view data) {
    const bool md5 = algorithm == DigestAlgorithm::md5 || algorithm == DigestAlgorithm::md5_sess;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md5 ? EVP_md5() : EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0x3a becomes "3a".
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0x0f];
    }
    return hex;
}

// Only '"' and '\' are escaped; control bytes pass through and are caught later by has_control.
std::string quote(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Colon-joins the parts, so {"u", "r", "p"} gives "u:r:p"; an empty part still takes its colon, as
// "u::p".
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first)
            out += ':';
        out += part;
        first = false;
    }
    return out;
}

// The '=' padding is not listed: read_token68 accepts it only as a trailing run.
bool is_token68_char(char c) {
    return is_name_char(c, "-._~+/");
}

// One challenge as read: its scheme, and its parameters with names lower-cased and values
// unquoted, or a token68 in their place.
struct ReadChallenge {
    // Points into the header text, so it is valid only while that text lives.
    std::string_view scheme;
    // Only the presence of a token68 is kept; its text is dropped.
    bool token68 = false;
    // Names are lower-cased and kept in header order; read_header refuses a name given twice.
    std::vector<std::pair<std::string, std::string>> parameters;
};

// Skips a run of commas and white space between two list elements; gives its first comma, or
// npos when it holds none.
std::size_t skip_separators(Cursor& cursor) {
    // The first comma lets the caller tell a scheme that follows a comma from one that follows
    // only spaces; for "  , ,Basic" it is the index of the first comma.
    std::size_t first = std::string_view::npos;
    cursor.skip_ows();
    while (!cursor.done() && cursor.peek() == ',') {
        if (first == std::string_view::npos)
            first = cursor.pos;
        ++cursor.pos;
        cursor.skip_ows();
    }
    return first;
}

// After the scheme and its space: a token68 ending at the end of the list element, or nothing
// (the cursor is then where it was).
bool read_token68(Cursor& cursor) {
    // "Basic YWJj==" ends in a token68. "Basic abc=def" does not, because "d" follows "abc=", so
    // the cursor rewinds and the text is read as the parameter abc with value def.
    const std::size_t start = cursor.pos;
    while (!cursor.done() && is_token68_char(cursor.peek()))
        ++cursor.pos;
    if (cursor.pos == start) {
        return false;
    }
    while (!cursor.done() && cursor.peek() == '=')
        ++cursor.pos;
    const std::size_t end = cursor.pos;
    cursor.skip_ows();
    if (cursor.done() || cursor.peek() == ',') {
        // The cursor stops before the trailing spaces, so the length check and skip_separators see
        // them.
        cursor.pos = end;
        return true;
    }
    cursor.pos = start;
    return false;
}

// Reads every challenge of one header value (RFC 7235: 1#challenge, challenge = auth-scheme
// [ 1*SP ( token68 / #auth-param ) ]). The header holds no control character.
std::expected<std::vector<ReadChallenge>, std::string_view> read_header(std::string_view header) {
    std::vector<ReadChallenge> challenges;
    Cursor cursor{header};
    // The first byte of the challenge being read.
    std::size_t start = 0;
    // A challenge that cannot be read runs to the end of its header.
    const auto unreadable = [&] {
        // Length takes precedence: an unreadable tail of 5,000 bytes from start gives
        // kInvalidChallenge, while one of 10 bytes gives kNotDigest.
        return std::unexpected(header.size() - start > kDigestChallengeMax
                                   ? sentence::kInvalidChallenge
                                   : sentence::kNotDigest);
    };
    const auto too_long = [&](std::size_t end) { return end - start > kDigestChallengeMax; };

    skip_separators(cursor);
    while (!cursor.done()) {
        ReadChallenge challenge;
        // Empty when the element starts with a character such as '=' or '"'.
        challenge.scheme = cursor.token();
        if (challenge.scheme.empty())
            return unreadable();
        // Where this challenge ends and the next one starts.
        std::size_t end = header.size();
        // Both stay at the header's end for the last challenge and are moved only when a next
        // scheme is found.
        std::size_t next = header.size();
        // Parameters or a token68 follow the scheme after a space, never straight after it.
        const bool bare = cursor.done() || cursor.peek() != ' ';
        if (!bare) {
            cursor.skip_ows();
            challenge.token68 = read_token68(cursor);
        }
        // Tracks the end of the last item read, so an over-long challenge is refused while it is
        // still being read.
        std::size_t item_end = cursor.pos;
        while (true) {
            if (too_long(item_end))
                return std::unexpected(sentence::kInvalidChallenge);
            // npos means that only spaces, or nothing, came before this item.
            const std::size_t comma = skip_separators(cursor);
            if (cursor.done())
                break;
            const std::size_t name_start = cursor.pos;
            const std::string_view name = cursor.token();
            if (name.empty())
                return unreadable();
            cursor.skip_ows();
            // A token not followed by '=' starts the next challenge, so "Digest realm=a Basic" is
            // unreadable. This challenge's length stops at the comma, the next one is measured
            // from its scheme, and the cursor rewinds so that the outer loop reads the token again
            // as a scheme.
            if (cursor.done() || cursor.peek() != '=') {
                // The next challenge's scheme, after a comma.
                if (comma == std::string_view::npos)
                    return unreadable();
                end = comma;
                next = name_start;
                cursor.pos = name_start;
                break;
            }
            // A parameter: never beside a token68, never without a comma after an earlier one.
            if (bare || challenge.token68 ||
                (!challenge.parameters.empty() && comma == std::string_view::npos)) {
                return unreadable();
            }
            ++cursor.pos;
            cursor.skip_ows();
            std::string value;
            // A quoted "" gives an empty value; an unquoted empty value, as in "realm=,", is
            // unreadable.
            if (!cursor.done() && cursor.peek() == '"') {
                auto text = cursor.quoted();
                if (!text)
                    return unreadable();
                // An escape between the two bytes of a C1 control hides it from the check on
                // the raw header.
                if (has_challenge_control(*text))
                    return std::unexpected(sentence::kInvalidChallenge);
                value = std::move(*text);
            } else {
                const std::string_view token = cursor.token();
                if (token.empty())
                    return unreadable();
                value = std::string(token);
            }
            item_end = cursor.pos;
            // Lower-cased, so "Realm" and "realm" count as the same name and match the keys
            // digest_parameters looks for.
            std::string key(name);
            for (char& c : key)
                c = lower(c);
            for (const auto& [earlier, unused] : challenge.parameters) {
                if (earlier == key)
                    return unreadable();
            }
            challenge.parameters.emplace_back(std::move(key), std::move(value));
            cursor.skip_ows();
            // After a value only spaces and then a comma or the end may follow, so "realm=a;b" is
            // unreadable.
            if (!cursor.done() && cursor.peek() != ',')
                return unreadable();
        }
        // For the last challenge end is the header's end, so a header of one challenge is measured
        // whole.
        if (too_long(end))
            return std::unexpected(sentence::kInvalidChallenge);
        challenges.push_back(std::move(challenge));
        start = next;
    }
    return challenges;
}

// The Digest parameters of a challenge that was read; kNotDigest without a realm or a nonce.
std::expected<DigestChallenge, std::string_view> digest_parameters(const ReadChallenge& read) {
    // Unknown keys are ignored; an empty realm is accepted, but an empty nonce is not.
    DigestChallenge challenge;
    bool realm = false;
    bool nonce = false;
    for (const auto& [key, value] : read.parameters) {
        if (key == "realm") {
            challenge.realm = value;
            realm = true;
        } else if (key == "nonce") {
            challenge.nonce = value;
            nonce = true;
        } else if (key == "opaque") {
            challenge.opaque = value;
        } else if (key == "algorithm") {
            challenge.algorithm = value;
        } else if (key == "qop") {
            challenge.qop = value;
        }
    }
    if (!realm || !nonce || challenge.nonce.empty())
        return std::unexpected(sentence::kNotDigest);
    return challenge;
}

bool is_sess(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::md5_sess || algorithm == DigestAlgorithm::sha256_sess;
}

// Whether digest_authorization has an answer for the challenge, whatever the request.
bool answerable(const DigestChallenge& challenge) {
    // has_body does not change whether choose_qop gives nullopt, so passing false decides
    // answerability for every request.
    const auto algorithm = read_algorithm(challenge.algorithm);
    const auto qop = choose_qop(challenge.qop, false);
    return algorithm && qop && !(is_sess(*algorithm) && *qop == DigestQop::none);
}

}  // namespace

std::expected<DigestChallenge, std::string> read_digest_challenges(
    std::span<const std::string_view> headers) {
    // Every header is scanned before any is parsed, so a control byte in a later header fails the
    // read even when an earlier header holds an answerable challenge.
    for (std::string_view header : headers) {
        if (has_challenge_control(header))
            return std::unexpected(std::string(sentence::kInvalidChallenge));
    }
    std::vector<DigestChallenge> offered;
    for (std::string_view header : headers) {
        auto read = read_header(header);
        // The first unreadable header ends the read, whatever the earlier headers offered.
        if (!read)
            return std::unexpected(std::string(read.error()));
        for (const ReadChallenge& challenge : *read) {
            // Other schemes must still parse, but they are then passed over.
            if (!iequals(challenge.scheme, "Digest"))
                continue;
            auto digest = digest_parameters(challenge);
            // A Digest challenge without a realm or a nonce fails the whole read, even beside a
            // valid one.
            if (!digest)
                return std::unexpected(std::string(digest.error()));
            offered.push_back(std::move(*digest));
        }
    }
    // The first answerable challenge in header order and, within a header, in text order.
    for (DigestChallenge& challenge : offered) {
        if (answerable(challenge))
            return std::move(challenge);
    }
    // Only "Basic" challenges give kNotDigest; Digest challenges that all name an unknown
    // algorithm give kUnsupported.
    return std::unexpected(
        std::string(offered.empty() ? sentence::kNotDigest : sentence::kUnsupported));
}

std::expected<DigestChallenge, std::string> parse_digest_challenge(std::string_view header) {
    // A span of one element over the parameter, which lives for the whole call.
    return read_digest_challenges(std::span<const std::string_view>(&header, 1));
}

std::expected<std::string, std::string> digest_authorization(const DigestChallenge& challenge,
                                                             const DigestRequest& request,
                                                             std::string_view cnonce) {
    // Checked again because the chosen qop now depends on the body; for example an "auth,
    // auth-int" challenge with a body is answered with auth-int.
    const auto algorithm = read_algorithm(challenge.algorithm);
    const auto qop = choose_qop(challenge.qop, !request.body.empty());
    if (!algorithm || !qop || (is_sess(*algorithm) && *qop == DigestQop::none))
        return std::unexpected(std::string(sentence::kUnsupported));
    // The nonce count sent and hashed is always 00000001.
    constexpr std::string_view nc = "00000001";

    // HA1 is H(user:realm:password); for a -sess algorithm it becomes H(HA1:nonce:cnonce), the
    // inner digest being hex text.
    std::string ha1 =
        hex_digest(*algorithm, join({request.username, challenge.realm, request.password}));
    if (is_sess(*algorithm))
        ha1 = hex_digest(*algorithm, join({ha1, challenge.nonce, cnonce}));
    // HA2 is H(method:uri), or H(method:uri:H(body)) for auth-int.
    const std::string ha2 =
        *qop == DigestQop::auth_int
            ? hex_digest(*algorithm,
                         join({request.method, request.uri, hex_digest(*algorithm, request.body)}))
            : hex_digest(*algorithm, join({request.method, request.uri}));
    const std::string_view qop_name = *qop == DigestQop::auth_int ? "auth-int" : "auth";
    // Legacy: H(HA1:nonce:HA2); otherwise H(HA1:nonce:nc:cnonce:qop:HA2).
    const std::string response =
        *qop == DigestQop::none
            ? hex_digest(*algorithm, join({ha1, challenge.nonce, ha2}))
            : hex_digest(*algorithm, join({ha1, challenge.nonce, nc, cnonce, qop_name, ha2}));
    // Hex output is never empty on success, even for an empty body, so an empty value means that a
    // digest failed.
    if (ha1.empty() || ha2.empty() || response.empty())
        return std::unexpected(std::string(sentence::kUnsupported));

    // algorithm, qop and nc are written as bare tokens; every other value is quoted. The password
    // appears only inside the hashes.
    std::string value =
        "Digest username=" + quote(request.username) + ", realm=" + quote(challenge.realm) +
        ", nonce=" + quote(challenge.nonce) + ", uri=" + quote(request.uri) +
        ", algorithm=" + std::string(algorithm_name(*algorithm)) + ", response=" + quote(response);
    if (challenge.opaque)
        value += ", opaque=" + quote(*challenge.opaque);
    if (*qop != DigestQop::none) {
        value += ", qop=" + std::string(qop_name) + ", nc=" + std::string(nc) +
                 ", cnonce=" + quote(cnonce);
    }
    // The check covers the finished text, so a control byte in the user name, uri, realm, nonce,
    // opaque or cnonce makes the whole answer fail.
    if (has_control(value))
        return std::unexpected(std::string(sentence::kUnsupported));
    return value;
}

// 16 random bytes give 32 hex digits; a failure of RAND_bytes gives an empty string.
std::string new_digest_cnonce() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0f];
    }
    return hex;
}

}  // namespace bv::readers
