/*
 * Decides what the main window may load and which links leave it. judge_navigation parses once,
 * asks external_target_for first, and only then checks for a workspace or start page, so a
 * workspace help path is handed off rather than loaded. external_target_for maps a few workspace
 * paths to public or demo site pages and sends any other foreign URL through
 * is_allowed_external_url, which picks the mailto, tel or https check by scheme. Host checks work
 * on ASCII-lowered text through is_public_host, and mailto fields are walked pair by pair with
 * FormPairs.
 */
#include "core/navigation_policy.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "identity.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::core {
namespace {

constexpr int kHttpsPort = 443;
// Applied to the path as written, before percent-decoding, so each escape counts as three bytes.
constexpr std::size_t kMaxMailtoAddress = 960;
// Bound in bytes on each decoded body or subject value.
constexpr std::size_t kMaxMailtoValue = 1000;
// Digits are counted after one optional leading "+".
constexpr std::size_t kMinPhoneDigits = 3;
constexpr std::size_t kMaxPhoneDigits = 15;
// DNS limits: the whole name in bytes, and each dot-separated label.
constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxHostLabel = 63;

struct PublicPath {
    std::string_view workspace_path;
    std::string_view public_path;
};

// Workspace paths, compared with every trailing "/" removed and letter case kept, that open on
// the public site.
constexpr std::array<PublicPath, 6> kPublicPaths{{
    {"/help", "/contact/"},
    {"/contact", "/contact/"},
    {"/terms", "/terms/"},
    {"/privacy", "/privacy/"},
    {"/cookies", "/cookies/"},
    {"/vkm/download", "/vkm/download/"},
}};

constexpr std::string_view kDemoPrefix = "/demo";

constexpr std::array<std::string_view, 5> kReservedNames{"localhost", "local", "internal", "test",
                                                         "invalid"};

// Only A to Z change; every other byte, non-ASCII included, passes through, so the length is kept.
char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check is_hex first; any other character gives a meaningless value.
int hex_value(char c) noexcept {
    if (is_digit(c))
        return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// An empty text answers true, which ends_in_ipv4_number relies on for a bare "0x".
bool all_of(std::string_view text, bool (*pred)(char) noexcept) {
    for (char c : text) {
        if (!pred(c))
            return false;
    }
    return true;
}

// A port of -1 means none was written, so the given default applies.
int effective_port(const Url& url, int default_port) {
    return url.port() == -1 ? default_port : url.port();
}

bool host_equals(const Url& url, std::string_view expected) {
    return url.host().has_value() && ascii_lower(*url.host()) == ascii_lower(expected);
}

std::string_view trim_trailing_slashes(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

// A browser reads a host whose last label is a number as an IPv4 address, whatever the other
// labels are ("127.1", "0x7f.0.0.1", "1.2.3.0x4"): all decimal digits, or "0x"/"0X" followed
// only by hexadecimal digits (none at all reads as 0).
bool ends_in_ipv4_number(std::string_view host) {
    if (host.ends_with('.'))
        host.remove_suffix(1);
    std::size_t dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty())
        return false;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return all_of(last.substr(2), is_hex);
    return all_of(last, is_digit);
}

bool is_reserved_name(std::string_view host) {
    // Matches the name itself or any host ending in a dot plus it: "a.test" is reserved, "contest"
    // is not, because the byte before "test" must be a dot.
    for (std::string_view name : kReservedNames) {
        if (host == name)
            return true;
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

bool is_label_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
}

// Expects lowered text. "a..b", "-a.b" and "a-.b" fail on an empty label or a hyphen at an end,
// and any byte outside a to z, 0 to 9 and "-" fails; without a dot, substr takes the rest of the
// host as the last label.
bool valid_labels(std::string_view host) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view label =
            host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > kMaxHostLabel || label.front() == '-' ||
            label.back() == '-' || !all_of(label, is_label_char))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

// Every "%" must start an escape of two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" with fewer than two characters after it, as in "ab%4", or followed by
        // non-hexadecimal characters, fails the whole decode.
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
            return std::nullopt;
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    return out;
}

// Form decoding: "+" is a space, a valid escape is decoded, any other "%" stays as it is.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Below U+0020, U+007F, or U+0080 to U+009F (in UTF-8: 0xC2 followed by 0x80 to 0x9F; 0xC2 is
// never a continuation byte, so the pair means that character wherever it stands).
bool has_control_character(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        if (b == 0xC2 && i + 1 < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

// Walks "&"-separated form pairs in order. Every pair is seen, repeated names included (a
// dictionary of parameters would keep only one of them and leave the others unchecked).
class FormPairs {
  public:
    struct Pair {
        std::string name;
        std::string value;
    };

    explicit FormPairs(std::string_view text) : rest_(text) {}

    // Empty segments, from "&&" or a leading or trailing "&", are skipped; the loop ends after the
    // segment that has no "&" after it.
    std::optional<Pair> next() {
        while (!done_) {
            std::size_t amp = rest_.find('&');
            std::string_view segment = rest_.substr(0, amp);
            if (amp == std::string_view::npos)
                done_ = true;
            else
                rest_.remove_prefix(amp + 1);
            if (segment.empty())
                continue;
            // A segment without "=" gives its whole text as the name and an empty value; only the
            // first "=" splits, so "a=b=c" gives the value "b=c".
            std::size_t eq = segment.find('=');
            std::string_view name = segment.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
            // Both sides are form-decoded, so an encoded name such as "subj%65ct" counts as
            // "subject".
            return Pair{form_decode(name), form_decode(value)};
        }
        return std::nullopt;
    }

  private:
    std::string_view rest_;
    bool done_ = false;
};

// Checks in order: raw length, strict decoding to valid UTF-8, exactly one "@", a valid local part
// and a public domain, no fragment, then the query.
bool is_allowed_mailto(const Url& url) {
    if (url.path().size() > kMaxMailtoAddress)
        return false;
    std::optional<std::string> address = percent_decode_strict(url.path());
    if (!address || !is_valid_utf8(*address))
        return false;
    std::size_t at = address->find('@');
    if (at == std::string::npos || address->find('@', at + 1) != std::string::npos)
        return false;
    std::string_view view(*address);
    if (!records::valid_email_local(view.substr(0, at)) || !is_public_host(view.substr(at + 1)))
        return false;
    if (url.fragment())
        return false;
    return is_allowed_mailto_query(url.query().value_or(""));
}

bool is_allowed_tel(const Url& url) {
    // The number is the path with no separators allowed: "+4930" gives four digits and passes,
    // "030-12" fails on the hyphen.
    std::string_view number = url.path();
    if (number.starts_with('+'))
        number.remove_prefix(1);
    return number.size() >= kMinPhoneDigits && number.size() <= kMaxPhoneDigits &&
           all_of(number, is_digit) && !url.query() && !url.fragment();
}

bool is_allowed_https(const Url& url) {
    // The host must pass is_public_host, so IP addresses and reserved names are refused even at
    // port 443.
    return effective_port(url, kHttpsPort) == kHttpsPort && !url.has_userinfo() &&
           url.host().has_value() && is_public_host(*url.host());
}

// Answers none when the joined text does not parse.
std::optional<Url> site_page(std::string_view host, std::string_view path) {
    std::string text = "https://";
    text += host;
    text += path;
    return Url::parse(text);
}

}  // namespace

bool is_workspace_url(const Url& url) {
    return url.scheme() == "https" && !url.has_userinfo() &&
           host_equals(url, identity::kWorkspaceHost) &&
           effective_port(url, kHttpsPort) == kHttpsPort;
}

bool is_bootstrap_page(const Url& url) {
    // Unlike is_workspace_url, the port must be left unwritten, not merely equal to a default.
    return url.scheme() == kAssetScheme && !url.has_userinfo() && host_equals(url, kAssetHost) &&
           url.port() == -1 && (url.path() == "/" || url.path() == "/index.html") &&
           !url.query().has_value();
}

std::optional<Url> external_target_for(const Url& url) {
    if (!is_workspace_url(url))
        return is_allowed_external_url(url) ? std::optional<Url>(url) : std::nullopt;

    // Trailing slashes go before matching: "/help/" and "/help//" both match "/help", while
    // "/Help" does not.
    std::string_view path = trim_trailing_slashes(url.path());
    for (const PublicPath& row : kPublicPaths) {
        if (path != row.workspace_path)
            continue;
        std::optional<Url> page = site_page(identity::kPublicSiteHost, row.public_path);
        if (!page)
            return std::nullopt;
        // The workspace query means nothing to the public site; the fragment still names a
        // place on the page.
        return page->with_path_query_fragment(page->path(), std::nullopt, url.fragment());
    }
    // Only "/demo" itself or a path under "/demo/" qualifies; "/demos" falls through to none and
    // stays in the window.
    if (path == kDemoPrefix || path.starts_with(std::string(kDemoPrefix) + "/")) {
        std::optional<Url> demo = site_page(identity::kDemoSiteHost, "/");
        if (!demo)
            return std::nullopt;
        // Example: "/demo/tour" leaves "/tour"; "/demo" leaves nothing, which becomes "/". Query
        // and fragment are carried over.
        std::string_view rest = path.substr(kDemoPrefix.size());
        // Set as the demo page's path, never resolved: "/demo//other.example/x" stays on the
        // demo host with the path "//other.example/x".
        return demo->with_path_query_fragment(rest.empty() ? "/" : rest, url.query(),
                                              url.fragment());
    }
    // Any other workspace path, "/" included, has no external target and is loaded in the window.
    return std::nullopt;
}

bool is_allowed_external_url(const Url& url) {
    if (url.scheme() == "mailto")
        return is_allowed_mailto(url);
    if (url.scheme() == "tel")
        return is_allowed_tel(url);
    if (url.scheme() == "https")
        return is_allowed_https(url);
    return false;
}

bool is_public_host(std::string_view host) {
    // The tests run in order on the lowered copy, whose length equals the input's.
    std::string lower = ascii_lower(host);
    if (lower.find('.') == std::string::npos || lower.ends_with('.') || lower.size() > kMaxHostName)
        return false;
    // A colon rules out IPv6 literals and any host with a port left in it; a leading "[" rules out
    // bracketed literals.
    if (lower.find(':') != std::string::npos || lower.starts_with('[') ||
        ends_in_ipv4_number(lower))
        return false;
    if (is_reserved_name(lower))
        return false;
    return valid_labels(lower);
}

bool is_allowed_mailto_query(std::string_view query) {
    FormPairs pairs(query);
    // Each pair is checked, so a repeated "subject" cannot carry a bad second value past the test;
    // an empty query has no pairs and passes.
    while (std::optional<FormPairs::Pair> pair = pairs.next()) {
        if (pair->name != "body" && pair->name != "subject")
            return false;
        if (pair->value.size() > kMaxMailtoValue || has_control_character(pair->value))
            return false;
    }
    return true;
}

NavigationVerdict judge_navigation(std::string_view url) {
    std::optional<Url> parsed = Url::parse(url);
    if (!parsed)
        return {};
    std::optional<Url> target = external_target_for(*parsed);
    if (target)
        return {NavigationVerdict::Kind::hand_off, std::move(target)};
    // Reached only when there is no external target, so a handed-off workspace path is never
    // loaded.
    if (is_workspace_url(*parsed) || is_bootstrap_page(*parsed))
        return {NavigationVerdict::Kind::load, std::nullopt};
    // The default verdict: refuse, with no target.
    return {};
}

}  // namespace bv::core
