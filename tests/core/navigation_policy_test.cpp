/*
 * Tables of URLs, hosts and mailto and tel links pin down the navigation policy: which URLs count
 * as the workspace or the start page, which external target a URL hands off to, the verdict given
 * to raw text before a main-frame request, and the host, mailto and tel rules behind hand-offs.
 * Cases use placeholders that hosts() fills from the compiled-in host names, so the tables follow
 * whatever hosts are built in. Each case parses the text, checks every predicate on the same URL
 * and compares targets by their serialised form.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "core/navigation_policy.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

// Resumes searching after the inserted text, so a replacement that contains the pattern is not
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Writes the compiled-in hosts into a case: {ws}, {pub}, {demo}; {WS} is the workspace host in
// upper case and {ws%} the workspace host with its first "." written as "%2E".
std::string hosts(std::string text) {
    std::string ws(identity::kWorkspaceHost);
    std::string upper = ws;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string escaped = ws;
    // Requires a dot in the workspace host; otherwise find returns npos and replace throws
    // std::out_of_range.
    escaped.replace(escaped.find('.'), 1, "%2E");
    replace_all(text, "{ws%}", escaped);
    replace_all(text, "{WS}", upper);
    replace_all(text, "{ws}", ws);
    replace_all(text, "{pub}", identity::kPublicSiteHost);
    replace_all(text, "{demo}", identity::kDemoSiteHost);
    return text;
}

// Sentinels for Case::target: no target at all, or a target equal to the parsed URL's own
// serialisation.
constexpr const char* kNone = nullptr;
constexpr const char* kSame = "=";

// Workspace URLs need https, the default port, no userinfo at all and the exact host in any letter
// case; backslashes, a trailing dot and an escaped dot are refused. Known paths map to the public
// site or, under /demo, to the demo host; foreign https hosts hand off unchanged only when public,
// at port 443 and without userinfo.
TEST(NavigationPolicy, WorkspaceStartPageAndTargets) {
    struct Case {
        std::string url;
        bool workspace;
        bool bootstrap;
        const char* target;  // kNone, kSame (the URL itself) or the target text
    };
    // Targets are compared after serialisation, which writes a lone "%" as "%25" and resolves
    // "/demo/../help" to /help before mapping; "//evil.example.com/x" under /demo stays a path on
    // the demo host.
    const Case cases[] = {
        // Workspace pages stay in the window.
        {"https://{ws}/", true, false, kNone},
        {"https://{ws}:443/members?x=1#y", true, false, kNone},
        {"HTTPS://{WS}/members", true, false, kNone},
        {"https://{ws}", true, false, kNone},
        {"https://{ws}/Help", true, false, kNone},
        {"https://{ws}/help/more", true, false, kNone},
        {"https://{ws}/demonstration", true, false, kNone},
        {"https://{ws}/?q=100%", true, false, kNone},
        // Not the workspace: wrong scheme, port or host, or anything in the userinfo.
        {"http://{ws}/", false, false, kNone},
        {"https://{ws}:8443/", false, false, kNone},
        {"https://{ws}./", false, false, kNone},
        {"https://user@{ws}/", false, false, kNone},
        {"https://@{ws}/", false, false, kNone},
        {"https://{ws}@evil.example.com/", false, false, kNone},
        {"https://evil.example.com\\@{ws}/", false, false, kNone},
        {"https://{ws%}/", false, false, kNone},
        {"https://{ws}\\.evil.example.com/", false, false, kNone},
        // Public-site pages: trailing "/" ignored, query dropped, fragment kept.
        {"https://{ws}/terms///?a=1#top", true, false, "https://{pub}/terms/#top"},
        {"https://{ws}/help", true, false, "https://{pub}/contact/"},
        {"https://{ws}/contact/", true, false, "https://{pub}/contact/"},
        {"https://{ws}/privacy#", true, false, "https://{pub}/privacy/#"},
        {"https://{ws}/cookies?lang=de", true, false, "https://{pub}/cookies/"},
        {"https://{ws}/vkm/download/", true, false, "https://{pub}/vkm/download/"},
        {"https://{ws}/demo/../help", true, false, "https://{pub}/contact/"},
        // Demo-site pages: the rest of the path, query and fragment kept.
        {"https://{ws}/demo/schedule?week=2", true, false, "https://{demo}/schedule?week=2"},
        {"https://{ws}/demo", true, false, "https://{demo}/"},
        {"https://{ws}/demo/", true, false, "https://{demo}/"},
        {"https://{ws}/demo/a/?b#c", true, false, "https://{demo}/a?b#c"},
        {"https://{ws}/demo?", true, false, "https://{demo}/?"},
        {"https://{ws}/demo?q=100%", true, false, "https://{demo}/?q=100%25"},
        {"https://{ws}/demo//evil.example.com/x", true, false,
         "https://{demo}//evil.example.com/x"},
        // The start page, only in the form the shell serves it.
        {"brelvanta://localhost/", false, true, kNone},
        {"brelvanta://localhost/index.html#retry", false, true, kNone},
        {"brelvanta://LOCALHOST/index.html", false, true, kNone},
        {"brelvanta://localhost/index.html?", false, false, kNone},
        {"brelvanta://localhost/?a=1", false, false, kNone},
        {"brelvanta://localhost:80/", false, false, kNone},
        {"brelvanta://u@localhost/", false, false, kNone},
        {"brelvanta://localhost/startup.js", false, false, kNone},
        {"brelvanta://other/", false, false, kNone},
        {"http://brelvanta.localhost/", false, false, kNone},
        // Foreign https: a public host at port 443 without userinfo opens as it is.
        {"https://example.com/a?b#c", false, false, kSame},
        {"https://Example.COM:443/", false, false, kSame},
        {"https://xn--bcher-kva.example.com/", false, false, kSame},
        {"https://1.2.3.4.example.com/", false, false, kSame},
        {"https://{pub}/contact/", false, false, kSame},
        {"https://example.com/?q=100%", false, false, "https://example.com/?q=100%25"},
        {"https://example.com:8443/", false, false, kNone},
        {"https://user@example.com/", false, false, kNone},
        {"https://user:pw@example.com/", false, false, kNone},
        {"https://example.com\\@localhost/", false, false, kNone},
        {"https://b\xc3\xbc"
         "cher.example.com/",
         false, false, kNone},
        {"https://exa%6Dple.com/", false, false, kNone},
        {"https://a\\b.example.com/", false, false, kNone},
        {"https://127.0.0.1/", false, false, kNone},
        {"https://127.1/", false, false, kNone},
        {"https://0x7f.0.0.1/", false, false, kNone},
        {"https://127.0x1/", false, false, kNone},
        {"https://[::1]/", false, false, kNone},
        {"https://localhost/", false, false, kNone},
        {"https://app.localhost/", false, false, kNone},
        {"https://printer.local/", false, false, kNone},
        {"https:example.com", false, false, kNone},
        {"http://example.com/", false, false, kNone},
        {"ftp://example.com/", false, false, kNone},
        {"file:///etc/passwd", false, false, kNone},
        {"javascript:alert(1)", false, false, kNone},
        {"data:text/html,hi", false, false, kNone},
    };
    for (const auto& c : cases) {
        std::string text = hosts(c.url);
        SCOPED_TRACE(text);
        auto url = Url::parse(text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(is_workspace_url(*url), c.workspace);
        EXPECT_EQ(is_bootstrap_page(*url), c.bootstrap);
        auto target = external_target_for(*url);
        if (c.target == kNone) {
            // The message is streamed only when the expectation fails, that is when target holds a
            // value, so the dereference is reached only then.
            EXPECT_FALSE(target.has_value()) << target->to_string();
        } else {
            ASSERT_TRUE(target.has_value());
            // A pointer comparison: a case has to use kSame itself, not a literal "=", to mean the
            // URL's own text.
            EXPECT_EQ(target->to_string(), c.target == kSame ? url->to_string() : hosts(c.target));
        }
        // Workspace URLs are left out, since their targets come from the path mapping; for every
        // other URL, being allowed externally and having a target must agree.
        if (!c.workspace) {
            EXPECT_EQ(is_allowed_external_url(*url), target.has_value());
        }
    }
}

// The verdict the web process applies before a main-frame request leaves: every scheme, the
// start page, the workspace and the hand-off targets, and text that does not parse.
TEST(NavigationPolicy, VerdictBeforeAnyRequest) {
    using Kind = NavigationVerdict::Kind;
    struct Case {
        const char* url;
        Kind kind;
        const char* target;
    };
    const Case cases[] = {
        {"https://{ws}/members?page=2", Kind::load, kNone},
        {"brelvanta://localhost/index.html", Kind::load, kNone},
        {"https://{ws}/help/#faq", Kind::hand_off, "https://{pub}/contact/#faq"},
        {"https://files.elsewhere.example/leak?data=1", Kind::hand_off, kSame},
        {"mailto:desk@files.elsewhere.example", Kind::hand_off, kSame},
        {"http://{ws}/", Kind::refuse, kNone},
        {"https://{ws}:8443/", Kind::refuse, kNone},
        {"https://nothing-here.invalid/", Kind::refuse, kNone},
        {"about:blank", Kind::refuse, kNone},
        {"data:text/html,<p>x</p>", Kind::refuse, kNone},
        {"blob:https://{ws}/0b8c6f8e-2f4c-4b7c-9d1e-5b8a2f0c9e11", Kind::refuse, kNone},
        {"javascript:alert(1)", Kind::refuse, kNone},
        {"brelvanta-refused:", Kind::refuse, kNone},
        {"", Kind::refuse, kNone},
        {"not a url", Kind::refuse, kNone},
    };
    for (const auto& c : cases) {
        const std::string url = hosts(c.url);
        // judge_navigation takes the raw text, so empty or unparsable input has to come back as a
        // refusal rather than as a parse error.
        NavigationVerdict verdict = judge_navigation(url);
        EXPECT_EQ(verdict.kind, c.kind) << url;
        if (c.target == kNone) {
            EXPECT_FALSE(verdict.target) << url;
        } else {
            ASSERT_TRUE(verdict.target) << url;
            // Here the sentinel is compared by content, unlike in the test above.
            EXPECT_EQ(verdict.target->to_string(),
                      std::string(c.target) == kSame ? url : hosts(c.target))
                << url;
        }
    }
}

// Builds hosts at the length limits: h253 is three 63-character labels, a 61-character label and
// three dots, 253 characters, and is accepted; h254 with a 62-character last label is refused, as
// is any 64-character label.
TEST(NavigationPolicy, PublicHosts) {
    const std::string l63(63, 'a');
    const std::string h253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
    const std::string h254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'd');
    struct Case {
        std::string host;
        bool is_public;
    };
    // Reserved names count only as whole final labels, so a.mylocal and localhost.example are
    // public; a last label of digits, or of "0x" with hex digits or nothing after it, makes the
    // host numeric and refused, while host.0xg and host.1a pass. Non-ASCII bytes, percent escapes,
    // underscores and backslashes are refused.
    const Case cases[] = {
        {"example.com", true},
        {"EXAMPLE.Com", true},
        {"a-b.example", true},
        {h253, true},
        {h254, false},
        {l63 + ".com", true},
        {l63 + "a.com", false},
        {"-a.example", false},
        {"a-.example", false},
        {"a..example", false},
        {".example", false},
        {"a_b.example", false},
        {"example", false},
        {"example.com.", false},
        {"", false},
        {"localhost", false},
        {"invalid", false},
        {"a.LOCALHOST", false},
        {"a.local", false},
        {"a.internal", false},
        {"a.test", false},
        {"a.invalid", false},
        {"localhost.example", true},
        {"a.mylocal", true},
        {"127.0.0.1", false},
        {"1.2.3.4.5", false},
        {"127.1", false},
        {"0x7f.0.0.1", false},
        {"127.0x1", false},
        {"host.0X1F", false},
        {"host.0x", false},
        {"host.0xg", true},
        {"host.1a", true},
        {"::1", false},
        {"[::1]", false},
        {"caf\xc3\xa9.example", false},
        {"a%2eb.example", false},
        {"a\\b.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_public_host(c.host), c.is_public) << c.host;
}

// A 64-character local part is the longest accepted; the address must be one local part and one
// public host with no fragment, and an escaped "@", a malformed escape or an escape above ASCII in
// the address is refused.
TEST(NavigationPolicy, MailtoLinks) {
    const std::string local64(64, 'a');
    struct Case {
        std::string url;
        bool allowed;
    };
    // Query keys are case-sensitive but decoded, so sub%6Aect passes and Subject fails; decoded
    // line breaks, DEL and U+0085 are refused while U+00A0 passes, and an escaped "&" or "=" stays
    // inside its value.
    const Case cases[] = {
        {"mailto:front.desk+gym_1@example.com", true},
        {"mailto:%66ront@example.com", true},
        {"mailto:" + local64 + "@example.com", true},
        {"mailto:" + local64 + "a@example.com", false},
        {"mailto:@example.com", false},
        {"mailto:example.com", false},
        {"mailto:a@b@example.com", false},
        {"mailto:a%40b@example.com", false},
        {"mailto:a%zz@example.com", false},
        {"mailto:a%4@example.com", false},
        {"mailto:a@example.com%", false},
        {"mailto:a%FF@example.com", false},
        {"mailto:a b@example.com", false},
        {"mailto:a@localhost", false},
        {"mailto:a@gym.local", false},
        {"mailto:a@127.0.0.1", false},
        {"mailto:a@[::1]", false},
        {"mailto:a@example.com,b@example.com", false},
        {"mailto://a@example.com", false},
        {"mailto:a@example.com#", false},
        {"mailto:a@example.com#top", false},
        // The query: only subject and body, each checked, repeats included.
        {"mailto:a@example.com?", true},
        {"mailto:a@example.com?subject=Hi+there&body=See%20you", true},
        {"mailto:a@example.com?subject=a&subject=b&&body", true},
        {"mailto:a@example.com?subject=a%26cc%3Dboss%40example.com", true},
        {"mailto:a@example.com?sub%6Aect=x", true},
        {"mailto:a@example.com?subject=100%", true},
        {"mailto:a@example.com?subject=" + std::string(1000, 'x'), true},
        {"mailto:a@example.com?subject=" + std::string(1001, 'x'), false},
        {"mailto:a@example.com?body=" +
             [] {
                 // Builds a body of 1000 "%41" escapes, 3000 characters that decode to 1000
                 // letters; it is accepted although its text is longer than the 1001-character
                 // subject that is refused.
                 std::string s;
                 for (int i = 0; i < 1000; ++i)
                     s += "%41";
                 return s;
             }(),
         true},
        {"mailto:a@example.com?subject=%C2%A0", true},
        {"mailto:a@example.com?cc=boss@example.com", false},
        {"mailto:a@example.com?subject=a&cc=boss@example.com", false},
        {"mailto:a@example.com?subject=ok&subject=%0A", false},
        {"mailto:a@example.com?body=line%0D%0Aline", false},
        {"mailto:a@example.com?subject=%7F", false},
        {"mailto:a@example.com?subject=%C2%85", false},
        {"mailto:a@example.com?Subject=x", false},
        {"mailto:a@example.com?=x", false},
        {"mailto:a@example.com?subject%3Dx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(is_allowed_external_url(*url), c.allowed);
        auto target = external_target_for(*url);
        EXPECT_EQ(target.has_value(), c.allowed);
        if (target) {
            EXPECT_EQ(target->to_string(), url->to_string());
        }
    }
    // The query test on its own, as the policy hands it the text after "?".
    EXPECT_TRUE(is_allowed_mailto_query(""));
    EXPECT_TRUE(is_allowed_mailto_query("&&"));
    EXPECT_FALSE(is_allowed_mailto_query("to=x@example.com"));
}

// A tel link is an optional single leading "+" and 3 to 15 digits, nothing else: separators,
// spaces, an escaped "+", a query, a fragment or an authority are refused.
TEST(NavigationPolicy, TelLinks) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"tel:123", true},
        {"tel:+123", true},
        {"tel:+123456789012345", true},
        {"tel:123456789012345", true},
        {"tel:+12", false},
        {"tel:1234567890123456", false},
        {"tel:+1234567890123456", false},
        {"tel:12-34", false},
        {"tel:++123", false},
        {"tel:%2B123", false},
        {"tel:12 34", false},
        {"tel:123?", false},
        {"tel:123?x=1", false},
        {"tel:123#", false},
        {"tel://123", false},
        {"tel:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(is_allowed_external_url(*url), c.allowed);
        EXPECT_EQ(external_target_for(*url).has_value(), c.allowed);
    }
}

}  // namespace
}  // namespace bv::core
