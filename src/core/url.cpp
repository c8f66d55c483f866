#include "core/url.hpp"

#include <glib.h>

#include <cstddef>
#include <utility>

namespace bv::core {
namespace {

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_scheme_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// A "%" that does not start an escape becomes "%25"; everything else is kept byte for byte.
std::string escape_bare_percent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' &&
            !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
            out += "25";
        }
    }
    return out;
}

struct RawAuthority {
    std::optional<std::string> host;
    bool has_userinfo = false;
};

// Reads the authority the way GUri splits it (after "//", up to the first "/", "?" or "#"), but
// from the text as written, before any of GUri's conversions.
RawAuthority read_raw_authority(std::string_view text, std::size_t colon) {
    RawAuthority raw;
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//"))
        return raw;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    raw.has_userinfo = at != std::string_view::npos;
    std::string_view host_port = raw.has_userinfo ? authority.substr(at + 1) : authority;
    if (host_port.starts_with('[')) {
        std::size_t close = host_port.find(']');
        raw.host = std::string(
            host_port.substr(0, close == std::string_view::npos ? host_port.size() : close + 1));
    } else {
        raw.host = std::string(host_port.substr(0, host_port.find(':')));
    }
    return raw;
}

// GLib writes back only what it can tell apart again: no authority-less path beginning "//"
// (it would read as an authority), no relative path after a host. It refuses anything else with
// a critical warning and no text.
bool glib_can_write(GUri* uri) noexcept {
    const char* host = g_uri_get_host(uri);
    const char* path = g_uri_get_path(uri);
    if (host == nullptr)
        return !(path[0] == '/' && path[1] == '/');
    return path[0] == '\0' || path[0] == '/';
}

bool same_text(const char* a, const char* b) noexcept {
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::string_view(a) == std::string_view(b);
}

std::optional<std::string_view> optional_view(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    return std::string_view(text);
}

}  // namespace

void Url::Unref::operator()(GUri* uri) const noexcept {
    g_uri_unref(uri);
}

Url::Url(Handle uri, std::optional<std::string> host, bool has_userinfo)
    : uri_(std::move(uri)), host_(std::move(host)), has_userinfo_(has_userinfo) {}

Url::Url(const Url& other)
    : uri_(g_uri_ref(other.uri_.get())), host_(other.host_), has_userinfo_(other.has_userinfo_) {}

Url& Url::operator=(const Url& other) {
    if (this != &other) {
        uri_.reset(g_uri_ref(other.uri_.get()));
        host_ = other.host_;
        has_userinfo_ = other.has_userinfo_;
    }
    return *this;
}

std::optional<Url> Url::parse(std::string_view text) {
    std::optional<Url> url = parse_once(text);
    if (!url)
        return std::nullopt;
    // Only what is written back as the same URL is accepted: dot segments can leave a path that
    // GLib cannot write ("mailto:a/..//x"), and a host that held an escaped "%" is written with a
    // bare one, which then reads as something else.
    std::string written = url->to_string();
    if (written.empty())
        return std::nullopt;
    std::optional<Url> again = parse_once(written);
    if (!again || !(*again == *url))
        return std::nullopt;
    return url;
}

bool operator==(const Url& a, const Url& b) noexcept {
    GUri* x = a.uri_.get();
    GUri* y = b.uri_.get();
    return a.has_userinfo_ == b.has_userinfo_ &&
           same_text(g_uri_get_scheme(x), g_uri_get_scheme(y)) &&
           same_text(g_uri_get_userinfo(x), g_uri_get_userinfo(y)) &&
           same_text(g_uri_get_host(x), g_uri_get_host(y)) &&
           g_uri_get_port(x) == g_uri_get_port(y) &&
           same_text(g_uri_get_path(x), g_uri_get_path(y)) &&
           same_text(g_uri_get_query(x), g_uri_get_query(y)) &&
           same_text(g_uri_get_fragment(x), g_uri_get_fragment(y));
}

std::optional<Url> Url::parse_once(std::string_view text) {
    // GUri reads a C string: a NUL would hide the rest of the text from every check.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!is_scheme_char(text[i]))
            return std::nullopt;
    }
    RawAuthority raw = read_raw_authority(text, colon);
    std::string escaped = escape_bare_percent(text);
    // Without G_URI_FLAGS_SCHEME_NORMALIZE, so a port of -1 still means that none is written.
    GUri* uri = g_uri_parse(escaped.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (uri == nullptr)
        return std::nullopt;
    return Url(Handle(uri), std::move(raw.host), raw.has_userinfo);
}

std::string_view Url::scheme() const {
    return g_uri_get_scheme(uri_.get());
}

int Url::port() const {
    return g_uri_get_port(uri_.get());
}

std::string_view Url::path() const {
    return g_uri_get_path(uri_.get());
}

std::optional<std::string_view> Url::query() const {
    return optional_view(g_uri_get_query(uri_.get()));
}

std::optional<std::string_view> Url::fragment() const {
    return optional_view(g_uri_get_fragment(uri_.get()));
}

Url Url::with_path_query_fragment(std::string_view path, std::optional<std::string_view> query,
                                  std::optional<std::string_view> fragment) const {
    std::string new_path(path);
    if (g_uri_get_host(uri_.get()) != nullptr && !new_path.empty() && new_path.front() != '/')
        new_path.insert(new_path.begin(), '/');
    std::optional<std::string> new_query, new_fragment;
    if (query)
        new_query.emplace(*query);
    if (fragment)
        new_fragment.emplace(*fragment);
    GUri* built = g_uri_build(
        G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri_.get()), g_uri_get_userinfo(uri_.get()),
        g_uri_get_host(uri_.get()), g_uri_get_port(uri_.get()), new_path.c_str(),
        new_query ? new_query->c_str() : nullptr, new_fragment ? new_fragment->c_str() : nullptr);
    return Url(Handle(built), host_, has_userinfo_);
}

std::string Url::to_string() const {
    if (!glib_can_write(uri_.get()))
        return {};
    char* text = g_uri_to_string(uri_.get());
    if (text == nullptr)
        return {};
    std::string out(text);
    g_free(text);
    return out;
}

}  // namespace bv::core
