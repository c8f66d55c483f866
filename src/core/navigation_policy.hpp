// What the main window may show and which links may leave it. The window shows only pages of
// the workspace origin and the local start page; a few workspace paths (help, legal, download,
// demo) and allowed foreign links (https on a public host, strict mailto and tel) are handed to
// the operating system instead. Every function here is pure and never fails: each answers true,
// false, a target or none.
//
// Hosts are judged on the text as written (see Url): a URL with a user name, a backslash, a "%",
// a non-ASCII or any other unexpected character in its host still parses, and the tests below
// simply answer false or "no target" for it.
#pragma once

#include <optional>
#include <string_view>

#include "core/url.hpp"

namespace bv::core {

// The shell serves its embedded start page and assets at `<kAssetScheme>://localhost/...`.
inline constexpr std::string_view kAssetScheme = "brelvanta";
inline constexpr std::string_view kAssetHost = "localhost";

// https, the workspace host (letter case ignored), port 443 written or implied, no userinfo.
// Path, query and fragment are not examined.
bool is_workspace_url(const Url& url);

// The start page as the shell serves it: `<kAssetScheme>://localhost` with the path "/" or
// "/index.html", no userinfo, no port written and no query at all (a lone "?" fails). The
// fragment is not examined.
bool is_bootstrap_page(const Url& url);

// Where a link opens outside the window: a public-site or demo-site page for the workspace's
// help, contact, legal, download and demo paths; the URL itself for an allowed foreign link;
// none for a page that stays in the window or a link the policy refuses.
std::optional<Url> external_target_for(const Url& url);

// The verdict of the main window's navigation rule on one URL, without its effects: load it, refuse
// it, or refuse it and hand `target` to the system opener (when a page gesture left an intent).
// Anything that does not parse is refused.
struct NavigationVerdict {
    enum class Kind { load, refuse, hand_off };
    Kind kind = Kind::refuse;
    std::optional<Url> target;
};
NavigationVerdict judge_navigation(std::string_view url);

// mailto with one plain address and at most "body" and "subject" fields; tel with 3 to 15
// digits; https on a public host at port 443 without userinfo. Anything else is refused.
bool is_allowed_external_url(const Url& url);

// A DNS name that may be public: at least two labels of ASCII letters, digits and "-", at most
// 253 bytes, not an IP address (including the numeric forms a browser reads as IPv4, such as
// "127.1" or "0x7f.1"), not a reserved name ("localhost", "local", "internal", "test",
// "invalid") nor under one.
bool is_public_host(std::string_view host);

// A mailto query (without the "?"; empty when there is none) read as form-encoded pairs: every
// pair is "body" or "subject", its decoded value at most 1000 bytes without control characters.
bool is_allowed_mailto_query(std::string_view query);

}  // namespace bv::core
