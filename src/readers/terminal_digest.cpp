#include "readers/terminal_digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace bv::readers {
namespace {

namespace sentence = digest_sentence;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A small cursor over the header value (RFC 7235 challenge grammar).
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool done() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    void skip_ows() {
        while (!done() && (peek() == ' ' || peek() == '\t'))
            ++pos;
    }
    std::string_view token() {
        const std::size_t start = pos;
        while (!done() && is_token_char(peek()))
            ++pos;
        return text.substr(start, pos - start);
    }
    // A quoted string without its quotes, quoted pairs resolved; nullopt when it never closes.
    std::optional<std::string> quoted() {
        std::string value;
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

bool has_control(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// A character below U+0020 or in U+007F to U+009F (C1 controls are the UTF-8 pairs C2 80..C2 9F).
bool has_challenge_control(std::string_view text) {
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
        hex += kHex[out[i] >> 4];
        hex += kHex[out[i] & 0x0f];
    }
    return hex;
}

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

}  // namespace

std::expected<DigestChallenge, std::string> parse_digest_challenge(std::string_view header) {
    if (header.size() > kDigestChallengeMax || has_challenge_control(header))
        return std::unexpected(std::string(sentence::kInvalidChallenge));
    const auto not_digest = [] { return std::unexpected(std::string(sentence::kNotDigest)); };

    Cursor cursor{header};
    cursor.skip_ows();
    if (!iequals(cursor.token(), "Digest"))
        return not_digest();
    if (cursor.done() || cursor.peek() != ' ')
        return not_digest();

    DigestChallenge challenge;
    bool realm = false;
    bool nonce = false;
    std::vector<std::string> seen;
    while (true) {
        // Empty list elements are allowed.
        cursor.skip_ows();
        while (!cursor.done() && cursor.peek() == ',') {
            ++cursor.pos;
            cursor.skip_ows();
        }
        if (cursor.done())
            break;
        const std::size_t start = cursor.pos;
        const std::string_view name = cursor.token();
        if (name.empty())
            return not_digest();
        cursor.skip_ows();
        if (cursor.done() || cursor.peek() != '=') {
            // The start of the next challenge in the same header: this one ends here.
            if (start > 0 && cursor.pos > start)
                break;
            return not_digest();
        }
        ++cursor.pos;
        cursor.skip_ows();
        std::string value;
        if (!cursor.done() && cursor.peek() == '"') {
            auto text = cursor.quoted();
            if (!text)
                return not_digest();
            // An escape between the two bytes of a C1 control hides it from the check on the raw
            // header.
            if (has_challenge_control(*text))
                return std::unexpected(std::string(sentence::kInvalidChallenge));
            value = std::move(*text);
        } else {
            const std::string_view token = cursor.token();
            if (token.empty())
                return not_digest();
            value = std::string(token);
        }
        cursor.skip_ows();
        if (!cursor.done() && cursor.peek() != ',')
            return not_digest();

        std::string key(name);
        for (char& c : key)
            c = lower(c);
        for (const auto& earlier : seen) {
            if (earlier == key)
                return not_digest();
        }
        seen.push_back(key);
        if (key == "realm") {
            challenge.realm = std::move(value);
            realm = true;
        } else if (key == "nonce") {
            challenge.nonce = std::move(value);
            nonce = true;
        } else if (key == "opaque") {
            challenge.opaque = std::move(value);
        } else if (key == "algorithm") {
            challenge.algorithm = std::move(value);
        } else if (key == "qop") {
            challenge.qop = std::move(value);
        }
    }
    if (!realm || !nonce || challenge.nonce.empty())
        return not_digest();
    return challenge;
}

std::expected<std::string, std::string> digest_authorization(const DigestChallenge& challenge,
                                                             const DigestRequest& request,
                                                             std::string_view cnonce) {
    const auto algorithm = read_algorithm(challenge.algorithm);
    const auto qop = choose_qop(challenge.qop, !request.body.empty());
    if (!algorithm || !qop)
        return std::unexpected(std::string(sentence::kUnsupported));
    constexpr std::string_view nc = "00000001";

    std::string ha1 =
        hex_digest(*algorithm, join({request.username, challenge.realm, request.password}));
    if (*algorithm == DigestAlgorithm::md5_sess || *algorithm == DigestAlgorithm::sha256_sess)
        ha1 = hex_digest(*algorithm, join({ha1, challenge.nonce, cnonce}));
    const std::string ha2 =
        *qop == DigestQop::auth_int
            ? hex_digest(*algorithm,
                         join({request.method, request.uri, hex_digest(*algorithm, request.body)}))
            : hex_digest(*algorithm, join({request.method, request.uri}));
    const std::string_view qop_name = *qop == DigestQop::auth_int ? "auth-int" : "auth";
    const std::string response =
        *qop == DigestQop::none
            ? hex_digest(*algorithm, join({ha1, challenge.nonce, ha2}))
            : hex_digest(*algorithm, join({ha1, challenge.nonce, nc, cnonce, qop_name, ha2}));
    if (ha1.empty() || ha2.empty() || response.empty())
        return std::unexpected(std::string(sentence::kUnsupported));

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
    if (has_control(value))
        return std::unexpected(std::string(sentence::kUnsupported));
    return value;
}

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
