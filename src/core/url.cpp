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
    char* text = g_uri_to_string(uri_.get());
    std::string out(text);
    g_free(text);
    return out;
}

}  // namespace bv::core
