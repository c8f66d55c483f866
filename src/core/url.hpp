// An absolute URL, parsed once and read by the navigation rules. Parsing is GLib's GUri in its
// encoded mode: path, query and fragment keep their percent escapes (only escapes of unreserved
// characters are normalised), so re-serialising never changes what a link points at.
//
// Beside GUri's parts the value keeps what the raw text said about the authority, because GUri
// is more forgiving there than the rules need: it converts a non-ASCII host to punycode, decodes
// escapes in the host and takes a backslash as an ordinary host character. `host()` is therefore
// the host exactly as written, and `has_userinfo()` reports any "@" in the authority. Callers
// judge those; a URL with a user name or an odd host still parses.
//
// A "%" not followed by two hexadecimal digits in the path, query or fragment is read as a
// literal percent sign, as a browser reads it ("?q=100%" reaches the server as written), and is
// re-written as "%25" so GUri's strict grammar accepts it. `to_string()` therefore gives "%25"
// where the text had a bare "%"; both decode to the same bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GUri GUri;

namespace bv::core {

class Url {
  public:
    // None for text that is not an absolute URL (no scheme, or GUri refuses it), and for text
    // whose URL `to_string` would not write back to an equal URL: whatever parses can be handed
    // on as text and means the same there.
    static std::optional<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept = default;
    Url& operator=(Url&&) noexcept = default;
    ~Url() = default;

    // Lower case, as GUri always gives it.
    std::string_view scheme() const;
    // The host as written in the text (an IPv6 literal keeps its brackets); none without an
    // authority ("mailto:a@b.example").
    const std::optional<std::string>& host() const { return host_; }
    // True when the authority holds an "@": a user name, a password or an empty userinfo.
    bool has_userinfo() const { return has_userinfo_; }
    // The written port, or -1 when none is written.
    int port() const;
    // Percent escapes kept.
    std::string_view path() const;
    // None when the text has no "?"; empty for a lone "?".
    std::optional<std::string_view> query() const;
    // None when the text has no "#"; empty for a lone "#".
    std::optional<std::string_view> fragment() const;

    // The same scheme, authority and port with the given path, query and fragment (all in
    // encoded form). The path is set as given, never resolved against this URL: a path of
    // "//other.example/x" stays a path on this host. On a URL with a host, a non-empty path that
    // does not begin with "/" gets one.
    Url with_path_query_fragment(std::string_view path, std::optional<std::string_view> query,
                                 std::optional<std::string_view> fragment) const;

    // Never throws. Every parsed URL has a text; empty only for a value GLib cannot write (a
    // path beginning "//" set on a URL without a host).
    std::string to_string() const;

    // The same target: scheme, userinfo, host, port, path, query and fragment as GUri holds them
    // (so "%2E" in a host and its decoded "." compare equal), and the same `has_userinfo()`. The
    // host as written is not compared.
    friend bool operator==(const Url& a, const Url& b) noexcept;

  private:
    struct Unref {
        void operator()(GUri* uri) const noexcept;
    };
    using Handle = std::unique_ptr<GUri, Unref>;

    Url(Handle uri, std::optional<std::string> host, bool has_userinfo);
    static std::optional<Url> parse_once(std::string_view text);

    Handle uri_;
    std::optional<std::string> host_;
    bool has_userinfo_ = false;
};

}  // namespace bv::core
