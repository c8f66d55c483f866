#include "readers/terminal_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "readers/terminal_text.hpp"
#include "util/utf8.hpp"

namespace bv::readers {
namespace {

namespace sentence = terminal_sentence;

// ---------------------------------------------------------------------------------------------
// The address, read as a browser's URL parser reads a special-scheme URL. Only what decides the
// answer is kept: the scheme, whether credentials, a query or a fragment were given, the path
// after dot segments, the host (IPv4 by the browser's number rules, or IPv6) and the port.

struct ParsedUrl {
    std::string scheme;
    bool credentials = false;
    bool query = false;
    bool fragment = false;
    std::string path;
    // Stays domain for any host that does not end in a number; such hosts are later refused.
    enum class HostKind { domain, ipv4, ipv6 } host_kind = HostKind::domain;
    // The first dotted part is held in the top byte.
    std::uint32_t ipv4 = 0;
    std::array<std::uint8_t, 16> ipv6{};
    // Absent both when no port was written and when the colon is followed by nothing.
    std::optional<std::uint32_t> port;
};

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part fails, so "10..0.1" is refused.
    if (part.empty())
        return std::nullopt;
    // A leading "0" counts as an octal prefix only when more characters follow, so "0" stays
    // decimal 0, "010" is 8, and a bare "0x" gives 0.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        // Digits outside the radix fail, so "08" and "1a" are refused; hex letters are read only
        // after "0x".
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Anything past 2^32 fails later; keep the value from overflowing.
        value = std::min<std::uint64_t>(
            value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit),
            std::uint64_t{1} << 40);
    }
    return value;
}

// Always returns at least one part; "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

// The browser's test for an IPv4 host: after dropping one trailing empty label, the last label is
// all digits or a valid "0x"/octal number. "10.0.0.1." therefore counts, and "." does not.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    return ipv4_number(last).has_value();
}

// Up to four parts; every part but the last must fit in a byte, and the last fills all the
// remaining bytes.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The limit for the last part is 2^32 with one part and 2^8 with four; "10.1" gives a limit of
    // 2^24 and the value 10.0.0.1.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit)
        return std::nullopt;
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        value += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(value);
}

// Only "%" followed by two hex digits is decoded; any other "%" is copied unchanged.
std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (is_ascii_digit(c))
            return c - '0';
        c = ascii_lower(c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Applied after decoding, so "%2F" or "%25" in a host is still refused.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f)
        return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
    std::string lower;
    for (char c : s)
        lower += ascii_lower(c);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a special URL after its dot segments ("\" counts as "/").
std::string normalize_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty())
        return "/";
    std::size_t start = 1;  // the path begins with a separator
    while (true) {
        std::size_t end = path.find_first_of("/\\", start);
        const std::string_view segment =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!segments.empty())
                segments.pop_back();
            // A final dot segment leaves an empty last segment, which keeps the trailing slash.
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.emplace_back(segment);
        }
        if (last)
            break;
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments)
        out += "/" + segment;
    return out.empty() ? "/" : out;
}

// Returns nullopt when the text cannot be read; a non-special scheme returns early with only the
// scheme filled.
std::optional<ParsedUrl> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    std::string input;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r')
            input += c;
    }

    ParsedUrl url;
    if (input.empty() || !is_alpha(input[0]))
        return std::nullopt;
    std::size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':')
        return std::nullopt;
    for (std::size_t k = 0; k < i; ++k)
        url.scheme += ascii_lower(input[k]);
    std::string_view rest = std::string_view(input).substr(i + 1);

    static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss",
                                                                 "ftp"};
    if (std::find(kSpecial.begin(), kSpecial.end(), url.scheme) == kSpecial.end()) {
        // Any other scheme reads as some URL; it is refused for its scheme.
        return url;
    }

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last '@' is used, so the user information may itself contain '@'.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        url.credentials = userinfo.find_first_not_of(':') != std::string_view::npos;
        authority.remove_prefix(at + 1);
    }
    if (authority.empty())
        return std::nullopt;

    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // After ']', only ":port" may follow; inet_pton decides whether the bracketed text is IPv6.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
            has_port = true;
        }
        const std::string text(host);
        if (inet_pton(AF_INET6, text.c_str(), url.ipv6.data()) != 1)
            return std::nullopt;
        url.host_kind = ParsedUrl::HostKind::ipv6;
    } else {
        // Outside brackets, the first ':' separates the host from the port.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty())
            return std::nullopt;
        std::string domain = percent_decode(host);
        for (char& c : domain) {
            if (forbidden_domain_byte(static_cast<unsigned char>(c)))
                return std::nullopt;
            c = ascii_lower(c);
        }
        if (!is_valid_utf8(domain))
            return std::nullopt;
        if (ends_in_number(domain)) {
            auto address = parse_ipv4(domain);
            if (!address)
                return std::nullopt;
            url.ipv4 = *address;
            url.host_kind = ParsedUrl::HostKind::ipv4;
        }
    }
    // An empty port behaves like none and later defaults to 443.
    if (has_port && !port.empty()) {
        if (!std::all_of(port.begin(), port.end(), is_ascii_digit))
            return std::nullopt;
        std::uint64_t value = 0;
        // Checking after each digit keeps long digit strings from overflowing; "70000" fails at
        // its fifth digit.
        for (char c : port) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535)
                return std::nullopt;
        }
        url.port = static_cast<std::uint32_t>(value);
    }

    const std::size_t path_end = tail.find_first_of("?#");
    url.path = normalize_path(tail.substr(0, path_end));
    if (path_end != std::string_view::npos) {
        const std::size_t hash = tail.find('#');
        // Only a '?' that comes before any '#' makes a query; a '?' inside the fragment does not.
        url.query = tail[path_end] == '?';
        url.fragment = hash != std::string_view::npos;
    }
    return url;
}

std::string ipv4_text(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty())
            out += '.';
        out += std::to_string((address >> shift) & 0xff);
    }
    return out;
}

// The browser's IPv6 serialisation: lower-case hexadecimal, the first longest run of two or
// more zero pieces compressed.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // In the middle of the address, the previous piece has already added its ':', so one
            // more ':' makes "::". A trailing run gives "fd00::", and a run followed by a piece
            // gives "fd00::1".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        unsigned piece = pieces[static_cast<std::size_t>(i)];
        std::string hex;
        do {
            hex.insert(hex.begin(), kHex[piece & 0xf]);
            piece >>= 4;
        } while (piece != 0);
        out += hex;
        if (i < 7)
            out += ':';
    }
    return out;
}

bool private_ipv4(std::uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

}  // namespace

// Each failure is one fixed sentence: one for unreadable text, one for the wrong form, and one for
// a host that is a domain or is outside the private ranges.
std::expected<TerminalAddress, std::string> validate_terminal_address(std::string_view text) {
    const auto url = parse_url(text);
    if (!url)
        return terminal_failure(sentence::kEnterAddress);
    if (url->scheme != "https" || url->credentials || url->query || url->fragment ||
        url->path != "/" || (url->port && *url->port == 0)) {
        return terminal_failure(sentence::kAddressForm);
    }
    TerminalAddress address;
    std::string authority;
    if (url->host_kind == ParsedUrl::HostKind::ipv4 && private_ipv4(url->ipv4)) {
        address.host = ipv4_text(url->ipv4);
        authority = address.host;
    } else if (url->host_kind == ParsedUrl::HostKind::ipv6 && (url->ipv6[0] & 0xfe) == 0xfc) {
        // Built in a buffer reserved first: GCC 12 mistakes the usual literal + string here for an
        // overlapping copy (-Wrestrict) at some optimisation levels.
        const std::string text = ipv6_text(url->ipv6);
        address.host.reserve(text.size() + 2);
        address.host.push_back('[');
        address.host.append(text);
        address.host.push_back(']');
        authority = address.host;
    } else {
        return terminal_failure(sentence::kPrivateAddress);
    }
    address.port = static_cast<std::uint16_t>(url->port.value_or(443));
    if (address.port != 443)
        authority.append(":").append(std::to_string(address.port));
    // base_url always ends in "/", with the request paths' leading slash following it.
    address.base_url.append("https://").append(authority).append("/");
    return address;
}

}  // namespace bv::readers
