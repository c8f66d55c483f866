/*
 * Tests the browser handoff. `begin_navigation` arms a one-time intent id, and `open_external`
 * opens a link through the opener only if that id is current and fresh and the link passes its
 * checks. `HandoffFixture` adds `begin`, which runs `begin_navigation` and parses the returned
 * JSON string into a `Uuid`, and `open`, which runs `open_external` and renders its outcome. The
 * fake opener records the links it receives and can be made to fail; the fake clock is advanced to
 * probe the deadline. A refused link leaves the intent usable, while an attempt that gets as far
 * as the intent spends it.
 */
#include "commands/handoff_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "command_test_fixture.hpp"
#include "records/json_value.hpp"

namespace bv::commands {
namespace {

using namespace std::chrono_literals;
using test::kStartPageUrl;
using test::kWorkspaceUrl;
using test::outcome;

// The https origin of the public site, used as the base for links expected to be opened.
const std::string kPublic = "https://" + std::string(identity::kPublicSiteHost);
const std::string kUnavailable = "error:This link is unavailable.";
const std::string kNotExternal = "error:This link cannot be opened from Brelvanta Gym.";
const std::string kSelectAgain = "error:Select the link again to open it in your browser.";

struct HandoffFixture : test::CommandFixture {
    // Arms an intent and answers its id.
    Uuid begin() {
        // Expectations here are non-fatal, so if arming fails the caller's open still runs and
        // fails its own check.
        const auto answer = run(begin_navigation);
        EXPECT_TRUE(answer) << answer.error();
        auto value = records::parse_json_value(answer.value_or("null"));
        auto id = parse_uuid(value && value->is_string() ? value->get<std::string>() : "");
        EXPECT_TRUE(id);
        return id.value_or(Uuid{});
    }
    std::string open(const std::string& url, const Uuid& intent) {
        return outcome(run([&](Frame& frame) { return open_external(frame, url, intent); }));
    }
};

// An https link on the public site of exactly `bytes` bytes.
std::string link_of_size(std::size_t bytes) {
    // `bytes` must be at least the length of this prefix, or the unsigned subtraction below wraps.
    // The prefix is padded with 'a' up to exactly `bytes`.
    std::string url = kPublic + "/p?q=";
    url.append(bytes - url.size(), 'a');
    return url;
}

// Length over `EXTERNAL_URL_MAX`, control characters including the C1 U+0085, a UTF-8 sequence cut
// short, a relative link or an empty string all answer unavailable. Workspace links, loopback,
// javascript and plain http to the public host answer not external. In every case the opener
// receives nothing and the same intent then opens a good link.
TEST(BrowserHandoff, RefusedLinksLeaveTheIntentUsable) {
    struct Case {
        std::string url;
        std::string expect;
    };
    const Case cases[] = {
        {link_of_size(EXTERNAL_URL_MAX + 1), kUnavailable},
        {kPublic + "/a\tb", kUnavailable},
        {kPublic + "/a\nb", kUnavailable},
        {kPublic + "/a\x7f", kUnavailable},
        {kPublic + "/a\xc2\x85", kUnavailable},  // U+0085
        {kPublic + "/a\xc2", kUnavailable},      // cut short inside a character
        {"/contact", kUnavailable},              // relative: no base is used
        {"", kUnavailable},
        {kWorkspaceUrl + "members", kNotExternal},  // stays in the window
        {"https://127.0.0.1/", kNotExternal},
        {"javascript:alert(1)", kNotExternal},
        {"http://" + std::string(identity::kPublicSiteHost) + "/", kNotExternal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        HandoffFixture f;
        // The window is put on the workspace page, from which `begin` is allowed.
        f.window->set_url(kWorkspaceUrl);
        const Uuid id = f.begin();
        EXPECT_EQ(f.open(c.url, id), c.expect);
        EXPECT_TRUE(f.opener->links().empty());
        // The intent was not touched: it still opens a good link.
        EXPECT_EQ(f.open(kPublic + "/ok", id), "ok:null");
        EXPECT_EQ(f.opener->links(), std::vector<std::string>{kPublic + "/ok"});
    }
}

// From the start page: a link of exactly `EXTERNAL_URL_MAX` bytes passes, and non-ASCII characters
// reach the opener as uppercase percent-encoding. A workspace help link is replaced by the public
// contact page. A mailto link passes unchanged.
TEST(BrowserHandoff, LinksThatPassTheTests) {
    struct Case {
        std::string url;
        std::string opened;  // what the opener receives
    };
    const Case cases[] = {
        {link_of_size(EXTERNAL_URL_MAX), link_of_size(EXTERNAL_URL_MAX)},
        // U+00A0, and U+0100 (whose second byte is 0x80), come back percent-encoded.
        {kPublic + "/?q=a\u00a0b", kPublic + "/?q=a%C2%A0b"},
        {kPublic + "/#\u0100", kPublic + "/#%C4%80"},
        {kWorkspaceUrl + "help", kPublic + "/contact/"},  // never the workspace URL itself
        {"mailto:desk@brelvanta.example?subject=Hi", "mailto:desk@brelvanta.example?subject=Hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        HandoffFixture f;
        EXPECT_EQ(f.open(c.url, f.begin()), "ok:null");  // from the start page
        EXPECT_EQ(f.opener->links(), std::vector<std::string>{c.opened});
    }
}

// Once open reaches the intent, that intent is spent whatever happens next. Exactly 15 seconds
// after arming still opens, while one nanosecond later does not. Presenting another id, or an
// opener that fails, also uses it up. The second open with the original id therefore always
// answers `kSelectAgain`.
TEST(BrowserHandoff, FromTheTakeOnTheIntentIsUsedUp) {
    const std::string link = kPublic + "/contact/";
    struct Case {
        std::string name;
        bool opener_works;
        std::chrono::nanoseconds wait;
        bool present_other_id;
        std::string first;
    };
    const Case cases[] = {
        {"opened", true, 0s, false, "ok:null"},
        {"at the deadline", true, 15s, false, "ok:null"},
        {"after the deadline", true, 15s + 1ns, false, kSelectAgain},
        {"another id", true, 0s, true, kSelectAgain},
        {"opener fails", false, 0s, false,
         "error:Your default browser or email app could not be opened. Check its Windows "
         "settings and retry."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandoffFixture f;
        f.opener->set_opens(c.opener_works);
        const Uuid id = f.begin();
        f.clock.advance(c.wait);
        EXPECT_EQ(f.open(link, c.present_other_id ? uuid_v4() : id), c.first);
        // The opener works again, so the second refusal can only come from the spent intent.
        f.opener->set_opens(true);
        EXPECT_EQ(f.open(link, id), kSelectAgain);
    }
}

// Each `begin` replaces the previous intent, so an older id is refused; only an id from the latest
// `begin` opens.
TEST(BrowserHandoff, OnlyTheNewestIntentCounts) {
    HandoffFixture f;
    const Uuid first = f.begin();
    const Uuid second = f.begin();
    EXPECT_EQ(f.open(kPublic + "/", first), kSelectAgain);
    f.begin();
    EXPECT_EQ(f.open(kPublic + "/", second), kSelectAgain);
    EXPECT_EQ(f.open(kPublic + "/", f.begin()), "ok:null");
}

// A window that is not "main", or "main" on the public site or on an app-scheme asset URL, may
// neither arm nor open. Both refusals leave the armed intent alone, and it opens once the window
// is back on "main" at the workspace page.
TEST(BrowserHandoff, PagesThatCannotHandOff) {
    struct Case {
        std::string label;
        std::string url;
    };
    const Case cases[] = {
        {"other", kWorkspaceUrl},
        {"main", kPublic + "/"},
        {"main", "brelvanta://localhost/startup.css"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url);
        HandoffFixture f;
        const Uuid id = f.begin();
        f.window->set_label(c.label);
        f.window->set_url(c.url);
        const std::string refused = "error:This page cannot open a browser.";
        EXPECT_EQ(outcome(f.run(begin_navigation)), refused);
        EXPECT_EQ(f.open(kPublic + "/", id), refused);
        f.window->set_label("main");
        f.window->set_url(kWorkspaceUrl);
        EXPECT_EQ(f.open(kPublic + "/", id), "ok:null");  // the intent survived both refusals
    }
}

// After the pending-navigation lock is poisoned, both commands answer busy on every call and
// nothing is opened, even with an intent armed beforehand.
TEST(BrowserHandoff, PoisonedLockIsBusyForGood) {
    HandoffFixture f;
    const Uuid id = f.begin();
    f.desktop->pending_navigation.poison();
    const std::string busy = "error:The browser handoff is busy.";
    EXPECT_EQ(outcome(f.run(begin_navigation)), busy);
    EXPECT_EQ(f.open(kPublic + "/", id), busy);
    EXPECT_TRUE(f.opener->links().empty());
}

}  // namespace
}  // namespace bv::commands
