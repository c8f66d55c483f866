/*
 * Tests the page cache commands desktop_cache_get and desktop_cache_put, each run through a
 * CacheFixture that signs a staff session into a workspace window backed by a real protected
 * folder. A record is keyed by organization, staff member, session id and cache key, so stored()
 * can tell whether the file for that exact key exists. The cases cover the five-minute lifetime,
 * the UTF-8 size limit of the compact text, the order of key and session checks, per-session
 * isolation with forget_session, damaged records, the deepest accepted value and a poisoned
 * folder.
 */
#include "commands/cache_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_test_fixture.hpp"
#include "commands/session_commands.hpp"
#include "core/storage.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"

namespace bv::commands {
namespace {

using namespace std::chrono_literals;
using test::outcome;

// Fixed ids: kStaff is the actor of every session built here, and kOrg and the session ids are
// parts of each record key.
constexpr const char* kOrg = "44444444-4444-4444-8444-444444444444";
constexpr const char* kStaff = "22222222-2222-4222-8222-222222222222";
constexpr const char* kSession = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOtherSession = "55555555-5555-4555-8555-555555555555";

// The default permission attendance:write is one the commands accept; the key-order test shows
// organization:write alone is refused.
nlohmann::json session_json(const char* session_id,
                            std::vector<std::string> permissions = {"attendance:write"}) {
    return test::session_json({.session_id = session_id,
                               .actor = kStaff,
                               .role = "staff",
                               .permissions = std::move(permissions),
                               .organization = kOrg});
}

// For example record_key(kSession, "view-preferences") gives
// "preference:<kOrg>:<kStaff>:<kSession>:view-preferences". It must match the commands' own key,
// or stored() looks at the wrong file.
std::string record_key(const char* session, const char* cache_key) {
    return std::string("preference:") + kOrg + ":" + kStaff + ":" + session + ":" + cache_key;
}

// A signed-in workspace window, a real protected folder and an in-memory credential store.
struct CacheFixture : test::SignedInDesktop {
    // After the base signs in with kSession, f.use points the command fixture at this desktop,
    // gives the fake workspace the fixture's clock and signs the window in.
    CacheFixture() : SignedInDesktop({.session = session_json(kSession)}) { f.use(*this); }

    // An argument parse failure becomes "args:<error>", so a table compares it the same way as an
    // outcome.
    std::string get(const std::string& args) {
        auto runner = prepare_cache_get(Arguments("desktop_cache_get", args));
        return runner ? outcome(f.run(*runner)) : "args:" + runner.error();
    }
    std::string put(const std::string& args) {
        auto runner = prepare_cache_put(Arguments("desktop_cache_put", args));
        return runner ? outcome(f.run(*runner)) : "args:" + runner.error();
    }
    // Only checks that the file exists, not what it holds.
    bool stored(const char* session, const char* cache_key) const {
        return std::filesystem::exists(
            core::protected_record_path(folder, record_key(session, cache_key)));
    }

    test::CommandFixture f;
};

TEST(PageCache, ValueLivesFiveMinutesAndIsForgottenWhenExpiredOrTooFarAhead) {
    struct Case {
        std::string name;
        std::chrono::seconds after_put;
        std::string answer;
        bool kept;
    };
    const Case cases[] = {
        {"at once", 0s, R"(ok:{"a":2,"b":[1,2.5,"x"]})", true},
        {"last second", 299s, R"(ok:{"a":2,"b":[1,2.5,"x"]})", true},
        {"expired", 300s, "ok:null", false},
        // The clock was set back: an expiry more than five minutes ahead is never trusted.
        {"clock set back", -1s, "ok:null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture x;
        // The answer lists "a" before "b" with no spaces, so the value comes back in compact form
        // with its keys sorted, not as the page wrote it.
        ASSERT_EQ(x.put(R"({"key":"view-preferences","value":{ "b" : [1, 2.5, "x"], "a" : 2 }})"),
                  "ok:null");
        // At 300s the record is gone, so it lives for seconds 0 to 299. At -1s the stored expiry
        // lies five minutes and one second ahead, which is refused the same way.
        x.f.clock.advance(c.after_put);
        EXPECT_EQ(x.get(R"({"key":"view-preferences"})"), c.answer);
        // A get that finds an expired or untrusted record also deletes its file.
        EXPECT_EQ(x.stored(kSession, "view-preferences"), c.kept);
    }
}

TEST(PageCache, SizeIsTheCompactTextInUtf8Bytes) {
    // {"v":"…"} around the payload: 8 bytes.
    const std::string ascii_fit(32768 - 8, 'a');
    // One byte over the 32768 - 8 = 32760 bytes left for the payload.
    const std::string ascii_over(32768 - 8 + 1, 'a');
    std::string two_byte_over;
    // That is 16381 copies of a two-byte character, 32762 bytes. Counted as characters it would
    // fit, so only a byte count refuses it.
    for (int i = 0; i < (32768 - 8) / 2 + 1; ++i)
        two_byte_over += "\xc3\xa9";
    struct Case {
        std::string value;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"v":")" + ascii_fit + R"("})", "ok:null"},
        {R"({"v":")" + ascii_over + R"("})", "error:Preferences are too large."},
        // White space of the page's own text is not counted.
        {R"({ "v" :   ")" + ascii_fit + R"("   })", "ok:null"},
        {R"({"v":")" + two_byte_over + R"("})", "error:Preferences are too large."},
        {"null", "ok:null"},
    };
    for (const Case& c : cases) {
        CacheFixture x;
        EXPECT_EQ(x.put(R"({"key":"reader-options","value":)" + c.value + "}"), c.answer);
        // A refused value leaves no file behind; a null value is stored like any other.
        EXPECT_EQ(x.stored(kSession, "reader-options"), c.answer == "ok:null");
    }
}

TEST(PageCache, KeysAndSessionAreCheckedInOrder) {
    const std::string unsupported = "error:Unsupported cache record.";
    struct Case {
        std::string key;
        bool signed_in;
        std::vector<std::string> permissions;
        std::string answer;
    };
    const Case cases[] = {
        {"View-preferences", true, {"attendance:write"}, unsupported},
        {"view-preferences ", true, {"attendance:write"}, unsupported},
        {"preferences", true, {"attendance:write"}, unsupported},
        // The session is checked first, so a signed-out caller learns nothing about keys.
        {"other", false, {"attendance:write"}, "error:Sign in to Brelvanta to continue."},
        {"view-preferences",
         true,
         {"organization:write"},
         "error:Sign in with a staff account that has permission for this action."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        CacheFixture x;
        // Replaces the session the workspace serves, so each case gets its own permissions.
        x.workspace.serve_session(session_json(kSession, c.permissions));
        if (!c.signed_in)
            x.f.window->set_cookies(std::vector<core::Cookie>{});
        // dump() quotes and escapes the key, so the trailing-space case reaches the command
        // unchanged.
        const std::string key = nlohmann::json(c.key).dump();
        EXPECT_EQ(x.put(R"({"key":)" + key + R"(,"value":1})"), c.answer);
        // get answers exactly like put, so both commands run the same checks in the same order.
        EXPECT_EQ(x.get(R"({"key":)" + key + "}"), c.answer);
    }
    // A put without value fails in argument parsing, before any session or key check.
    CacheFixture x;
    EXPECT_EQ(x.put(R"({"key":"view-preferences"})"),
              "args:invalid args `value` for command `desktop_cache_put`: command "
              "desktop_cache_put missing required key value");
}

TEST(PageCache, AnotherSessionReadsNullAndForgetDeletesOnlyItsOwn) {
    CacheFixture x;
    ASSERT_EQ(x.put(R"({"key":"reader-options","value":[true]})"), "ok:null");

    // The same staff member signed in again: a new session id, nothing to read.
    x.workspace.serve_session(session_json(kOtherSession));
    EXPECT_EQ(x.get(R"({"key":"reader-options"})"), "ok:null");
    ASSERT_EQ(x.put(R"({"key":"reader-options","value":"other"})"), "ok:null");
    const auto first_path =
        core::protected_record_path(x.folder, record_key(kSession, "reader-options"));
    std::ifstream first_in(first_path, std::ios::binary);
    const std::string first_bytes{std::istreambuf_iterator<char>(first_in), {}};

    // forget_session must remove only the current session's record.
    EXPECT_EQ(outcome(x.f.run(forget_session)), "ok:null");
    EXPECT_EQ(x.get(R"({"key":"reader-options"})"), "ok:null");
    EXPECT_FALSE(x.stored(kOtherSession, "reader-options"));
    std::ifstream again(first_path, std::ios::binary);
    // The first session's file is unchanged byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), first_bytes);
}

TEST(PageCache, DamagedRecordFailsEveryGetUntilReplaced) {
    CacheFixture x;
    // Garbage at the real record path stands in for a record that fails verification.
    std::ofstream(core::protected_record_path(x.folder, record_key(kSession, "view-preferences")))
        << "not a sealed record";
    EXPECT_EQ(x.get(R"({"key":"view-preferences"})"),
              "error:Protected record could not be verified.");
    // A failed get does not delete the damaged file, so every later get fails too.
    EXPECT_TRUE(x.stored(kSession, "view-preferences"));
    // A put overwrites the damaged file, and the next get reads the new value.
    ASSERT_EQ(x.put(R"({"key":"view-preferences","value":7})"), "ok:null");
    EXPECT_EQ(x.get(R"({"key":"view-preferences"})"), "ok:7");
}

TEST(PageCache, TheDeepestValueTheBridgeAcceptsRoundTrips) {
    // The argument object itself is one level; the deepest value inside it that still reads.
    std::string value = "1";
    int depth = 0;
    for (;; ++depth) {
        const std::string deeper = "[" + value + "]";
        const std::string args = R"({"key":"view-preferences","value":)" + deeper + "}";
        // any("value") turns false once the nesting passes the argument parser's limit, so the
        // loop ends with value at the deepest depth still accepted.
        if (!Arguments("desktop_cache_put", args).any("value"))
            break;
        value = deeper;
        // Stops the loop if the parser never refuses a depth.
        if (depth > 1000)
            FAIL() << "no depth limit on the arguments";
    }
    CacheFixture x;
    ASSERT_EQ(x.put(R"({"key":"view-preferences","value":)" + value + "}"), "ok:null");
    EXPECT_EQ(x.get(R"({"key":"view-preferences"})"), "ok:" + value);
}

TEST(PageCache, PoisonedStorageIsBusy) {
    CacheFixture x;
    // With the folder poisoned, put and get both report busy storage rather than a missing record.
    x.f.desktop->protected_folder.poison();
    EXPECT_EQ(x.put(R"({"key":"view-preferences","value":1})"), "error:Protected storage is busy.");
    EXPECT_EQ(x.get(R"({"key":"view-preferences"})"), "error:Protected storage is busy.");
}

}  // namespace
}  // namespace bv::commands
