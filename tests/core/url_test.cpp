/*
 * Tests Url::parse, its accessors, to_string and with_path_query_fragment against tables of
 * inputs. The tables fix these rules: the scheme is lowercased and the host kept as written, the
 * port is -1 when absent or empty, an absent query or fragment differs from an empty one, and a
 * bare "%" becomes "%25" while valid escapes stay. Dot segments are removed, and parse refuses
 * text whose written form would not read back as an equal URL. Text that is not an absolute URL, a
 * port out of range or doubled, or an embedded NUL gives no value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/url.hpp"

namespace bv::core {
namespace {

using std::nullopt;
using OptText = std::optional<std::string>;

// Copies a view into an owned optional string, so EXPECT_EQ compares text and a failing check
// prints it.
OptText text_of(std::optional<std::string_view> view) {
    return view ? OptText(std::string(*view)) : nullopt;
}

// Each row gives the parts parse must report, then the text to_string must write back.
TEST(Url, PartsAsWrittenAndReserialised) {
    struct Case {
        std::string text;
        std::string scheme;
        OptText host;
        bool userinfo;
        int port;
        std::string path;
        OptText query, fragment;
        std::string serialised;
    };
    // host() keeps the host as written while to_string may differ: the escaped dot is written bare
    // and the non-ASCII host appears in its xn-- form; text before "@", backslash included, is
    // userinfo, so host is what follows it.
    const Case cases[] = {
        {"HTTPS://Gym.Example:443/a", "https", "Gym.Example", false, 443, "/a", nullopt, nullopt,
         "https://Gym.Example:443/a"},
        // An absent query is none; a lone "?" or "#" is an empty part.
        {"https://gym.example?", "https", "gym.example", false, -1, "", "", nullopt,
         "https://gym.example?"},
        {"https://gym.example/#", "https", "gym.example", false, -1, "/", nullopt, "",
         "https://gym.example/#"},
        {"https://gym.example:/x", "https", "gym.example", false, -1, "/x", nullopt, nullopt,
         "https://gym.example/x"},
        // A bare "%" is a literal percent sign, written back as "%25".
        {"https://gym.example/?q=100%", "https", "gym.example", false, -1, "/", "q=100%25", nullopt,
         "https://gym.example/?q=100%25"},
        {"https://gym.example/a%zz#50%", "https", "gym.example", false, -1, "/a%25zz", nullopt,
         "50%25", "https://gym.example/a%25zz#50%25"},
        // Escapes of reserved characters survive, so the target never changes meaning.
        {"mailto:desk@gym.example?subject=a%26cc%3Db", "mailto", nullopt, false, -1,
         "desk@gym.example", "subject=a%26cc%3Db", nullopt,
         "mailto:desk@gym.example?subject=a%26cc%3Db"},
        {"tel:+4930123", "tel", nullopt, false, -1, "+4930123", nullopt, nullopt, "tel:+4930123"},
        {"https://gym.example/a/../b/./c", "https", "gym.example", false, -1, "/b/c", nullopt,
         nullopt, "https://gym.example/b/c"},
        // The host as written, where GUri would decode, convert or misplace it.
        {"https://gym%2Eexample/", "https", "gym%2Eexample", false, -1, "/", nullopt, nullopt,
         "https://gym.example/"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "https",
         "b\xc3\xbc"
         "cher.example",
         false, -1, "/", nullopt, nullopt, "https://xn--bcher-kva.example/"},
        {"https://a%.example/", "https", "a%.example", false, -1, "/", nullopt, nullopt,
         "https://a%.example/"},
        {"https://a\\b.example/", "https", "a\\b.example", false, -1, "/", nullopt, nullopt,
         "https://a\\b.example/"},
        {"https://evil.example\\@gym.example/", "https", "gym.example", true, -1, "/", nullopt,
         nullopt, "https://evil.example\\@gym.example/"},
        {"https://@gym.example/", "https", "gym.example", true, -1, "/", nullopt, nullopt,
         "https://@gym.example/"},
        {"https://u:p@gym.example:8443/", "https", "gym.example", true, 8443, "/", nullopt, nullopt,
         "https://u:p@gym.example:8443/"},
        {"https://[::1]:8443/", "https", "[::1]", false, 8443, "/", nullopt, nullopt,
         "https://[::1]:8443/"},
        {"brelvanta://localhost/index.html", "brelvanta", "localhost", false, -1, "/index.html",
         nullopt, nullopt, "brelvanta://localhost/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // ASSERT stops the row at once if parse refuses, since the checks below would dereference
        // an empty value.
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->has_userinfo(), c.userinfo);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(text_of(url->query()), c.query);
        EXPECT_EQ(text_of(url->fragment()), c.fragment);
        EXPECT_EQ(url->to_string(), c.serialised);
    }
}

TEST(Url, RefusesTextThatIsNoAbsoluteUrl) {
    // Rows: empty text, relative and scheme-relative references, a bare host, an empty scheme, a
    // scheme starting with a digit, a port above 65535, two ports, and a NUL whose length of 34 is
    // given so the bytes after it stay in the string.
    const std::string cases[] = {
        "",
        "/help",
        "//gym.example/x",
        "gym.example",
        ":x",
        "1https://gym.example/",
        "https://gym.example:99999/",
        "https://gym.example:443:1/",
        std::string("https://gym.example/\0@evil.example", 34),
    };
    for (const auto& text : cases)
        EXPECT_FALSE(Url::parse(text).has_value()) << text;
}

TEST(Url, WhatParsesIsWrittenBackToAnEqualUrl) {
    // Each text parses to a URL whose text parses back to an equal URL, or does not parse.
    struct Case {
        std::string text;
        bool parses;
    };
    // A false row means parse itself refuses the text, because its normalised form could not be
    // written back to the same URL.
    const Case cases[] = {
        {"https://gym.example/a/b?c=d#e", true},
        {"https://gym.example/a/../b/./c", true},
        {"https://h.example/..//x", true},
        {"https://gym%2Eexample/", true},
        {"https://a%.example/", true},
        {"https://b\xc3\xbc"
         "cher.example/",
         true},
        {"https://u%40x@gym.example/", true},
        {"https://[fe80::1%25eth0]/", true},
        {"https://gym.example/?q=100%#50%", true},
        {"mailto:desk@gym.example?subject=a%26cc%3Db", true},
        {"tel:+4930123", true},
        {"blob:https://gym.example/5d0c6b1e", true},
        // Dot segments leave a path that would read as an authority: GLib has no text for it.
        {"mailto:a/..//x", false},
        {"tel:/.//1234", false},
        {"x:/..//y", false},
        {"blob:a/./..//gym.example/x", false},
        // An escaped "%" in a host is written back bare, and then reads as something else.
        {"https://a%2525.example/", false},
        {"https://[fe80::1%25ab]/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        // Comparing with c.parses makes both wrong outcomes fail: refusing a true row or accepting
        // a false one.
        ASSERT_EQ(url.has_value(), c.parses);
        if (!url)
            continue;
        const std::string written = url->to_string();
        ASSERT_FALSE(written.empty());
        auto again = Url::parse(written);
        ASSERT_TRUE(again.has_value()) << written;
        // Equality and a second identical serialisation show the written text is stable after one
        // round.
        EXPECT_TRUE(*again == *url) << written;
        EXPECT_EQ(again->to_string(), written);
    }
    // A value GLib cannot write gives no text rather than an exception.
    auto mail = Url::parse("mailto:desk@gym.example");
    ASSERT_TRUE(mail);
    // A path starting with "//" and no host would read as an authority, so to_string gives an
    // empty string rather than throwing.
    EXPECT_EQ(mail->with_path_query_fragment("//x", nullopt, nullopt).to_string(), "");
}

// with_path_query_fragment stores the path literally: "//evil.example/x" stays a path under the
// same host and is not resolved as a new authority.
TEST(Url, PathIsSetNeverResolved) {
    auto base = Url::parse("https://demo.example/");
    ASSERT_TRUE(base);
    // An empty fragment keeps a trailing "#", unlike nullopt.
    auto moved = base->with_path_query_fragment("//evil.example/x", "a=1", "");
    // Dropping the source URL shows the new value does not depend on it.
    base.reset();  // the new value holds its own reference
    EXPECT_EQ(moved.to_string(), "https://demo.example//evil.example/x?a=1#");
    auto again = Url::parse(moved.to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host(), "demo.example");
    // Reparsing keeps demo.example as host, so the leading "//" never moves into the authority.
    EXPECT_EQ(again->path(), "//evil.example/x");

    Url copy = moved;
    // A path without a leading slash gets one, and nullopt query and fragment drop both parts.
    EXPECT_EQ(copy.with_path_query_fragment("x", nullopt, nullopt).to_string(),
              "https://demo.example/x");
}

}  // namespace
}  // namespace bv::core
