/*
 * Tests the session guards in two groups: pure checks on a parsed records::Session, and the calls
 * that read the session cookie from a window and ask the workspace for the session. Every case
 * builds the baseline JSON with session_json and edits one field. It parses the result with
 * session_from and compares the returned error sentence, with an empty string meaning the check
 * passed. SessionCheckTest has a FakeWorkspace that serves that baseline and a clock one minute
 * before kNowMs, so the served session is always unexpired. The last tests repeat the workspace
 * query before a write and check that a generation counter stops writes after a cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "core/task_runtime.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "records/session.hpp"

namespace bv::core {
namespace {

using nlohmann::json;

const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost) + "/";
constexpr std::int64_t kNowMs = 1'797'156'000'000;  // 2026-12-13T10:00:00Z

// Every test starts from this baseline and changes one thing. Its role is owner, as the cookie
// test checks. Its expiry makes kNowMs - 1 the last passing instant.
json session_json() {
    return test::session_json({.branches = {"33333333-3333-4333-8333-333333333333"},
                               .expires_at = "2026-12-13T12:00:00+02:00"});  // exactly kNowMs
}

// Parses with the same reader the guards consume. EXPECT is used instead of ASSERT because this
// helper returns a value, and the reader's message is streamed only when parsing failed.
records::Session session_from(const json& j) {
    auto s = records::read_session_value(j);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
}

// Builds the Instant the guards take through the same now_instant path production uses, fed by a
// FakeClock fixed at the given milliseconds.
Instant at(std::int64_t ms) {
    test::FakeClock c(ms);
    return now_instant(c);
}

// Expiry is exclusive: kNowMs - 1 passes and kNowMs fails. The two-step case at kNowMs + 1 reports
// the two-step sentence although the session is also expired, so the two-step check runs before
// the expiry check. Status and permission strings must match exactly, including case and trailing
// spaces.
TEST(StaffPermission, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::int64_t now_ms;
        std::string_view permission;
        std::string expected;  // "" for pass
    };
    const Case cases[] = {
        {"passes just before expiry", [](json&) {}, kNowMs - 1, kAttendanceWrite, ""},
        {"expiry at this very instant", [](json&) {}, kNowMs, kAttendanceWrite,
         std::string(kNoPermissionSentence)},
        {"contract version 2", [](json& j) { j["contractVersion"] = 2; }, kNowMs - 1,
         kAttendanceWrite, std::string(kNoPermissionSentence)},
        {"status in another case", [](json& j) { j["actor"]["status"] = "Active"; }, kNowMs - 1,
         kAttendanceWrite, std::string(kNoPermissionSentence)},
        {"permission with a trailing space",
         [](json& j) { j["actor"]["permissions"] = {"attendance:write "}; }, kNowMs - 1,
         kAttendanceWrite, std::string(kNoPermissionSentence)},
        {"two-step required and off, even when expired",
         [](json& j) {
             // With the baseline owner role, ownerRequired is the flag that applies, and enabled
             // false makes it fail.
             j["mfa"] = {{"enabled", false}, {"ownerRequired", true}, {"staffRequired", false}};
         },
         kNowMs + 1, kAttendanceWrite, std::string(kTwoStepSentence)},
        {"two-step required for staff and off",
         [](json& j) {
             // Switching the role to staff makes staffRequired the governing flag, so the same
             // disabled two-step state now fails through that flag instead.
             j["actor"]["role"] = "staff";
             j["mfa"] = {{"enabled", false}, {"ownerRequired", false}, {"staffRequired", true}};
         },
         kNowMs - 1, kAttendanceWrite, std::string(kTwoStepSentence)},
        {"two-step on",
         [](json& j) {
             // Two-step turned on satisfies a requirement, and the next case shows that no
             // requirement means an off state passes too.
             j["mfa"] = {{"enabled", true}, {"ownerRequired", true}};
         },
         kNowMs - 1, kAttendanceWrite, ""},
        {"two-step off, not required",
         [](json& j) {
             j["mfa"] = {{"enabled", false}, {"ownerRequired", false}};
         },
         kNowMs - 1, kAttendanceWrite, ""},
    };
    // Each case edits a fresh copy of the baseline, so no edit carries into the next case.
    for (const auto& c : cases) {
        json j = session_json();
        c.edit(j);
        auto r = require_staff_permission(session_from(j), c.permission, at(c.now_ms));
        EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
    }
}

// require_reader_owner passes the baseline owner and refuses a manager. require_branch_access
// passes only ids listed in actor.branchIds, so an empty list refuses every branch.
TEST(StaffPermission, OwnerAndBranchGuards) {
    json j = session_json();
    auto owner = session_from(j);
    EXPECT_TRUE(require_reader_owner(owner, at(kNowMs - 1)));
    j["actor"]["role"] = "manager";
    auto manager = session_from(j);
    EXPECT_EQ(require_reader_owner(manager, at(kNowMs - 1)).error(), kOwnerOnlySentence);
    // Narrowing the permissions to attendance:write alone turns the manager's refusal into the
    // permission sentence, so the permission check runs before the owner check.
    j["actor"]["permissions"] = {"attendance:write"};
    EXPECT_EQ(require_reader_owner(session_from(j), at(kNowMs - 1)).error(), kNoPermissionSentence);

    auto branch = parse_uuid("33333333-3333-4333-8333-333333333333");
    auto other = parse_uuid("55555555-5555-4555-8555-555555555555");
    EXPECT_TRUE(require_branch_access(owner, *branch));
    EXPECT_EQ(require_branch_access(owner, *other).error(), kBranchSentence);
    json empty = session_json();
    empty["actor"]["branchIds"] = json::array();
    EXPECT_EQ(require_branch_access(session_from(empty), *branch).error(), kBranchSentence);
}

// Session id, organization id, role, permission list and branch ids must all match the captured
// session. A later expiry or a different two-step state still counts as unchanged.
TEST(UnchangedSession, ComparesIdsRolePermissionsAndBranches) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool unchanged;
    };
    const Case cases[] = {
        {"same", [](json&) {}, true},
        {"later expiry alone", [](json& j) { j["expiresAt"] = "2027-01-01T00:00:00Z"; }, true},
        {"two-step state alone",
         [](json& j) {
             j["mfa"] = {{"enabled", true}, {"ownerRequired", true}};
         },
         true},
        {"new session id", [](json& j) { j["sessionId"] = "66666666-6666-4666-8666-666666666666"; },
         false},
        {"other organization",
         [](json& j) { j["organization"]["id"] = "77777777-7777-4777-8777-777777777777"; }, false},
        {"permissions reordered",
         [](json& j) {
             // A different order of the same permissions counts as a change, so the list is
             // compared in order rather than as a set.
             j["actor"]["permissions"] = {"organization:write", "attendance:write"};
         },
         false},
        {"role changed", [](json& j) { j["actor"]["role"] = "staff"; }, false},
        {"branch added",
         [](json& j) { j["actor"]["branchIds"].push_back("88888888-8888-4888-8888-888888888888"); },
         false},
    };
    auto captured = session_from(session_json());
    for (const auto& c : cases) {
        json j = session_json();
        c.edit(j);
        auto r =
            require_unchanged_session(captured, session_from(j), kAttendanceWrite, at(kNowMs - 1));
        if (c.unchanged) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            EXPECT_EQ(r ? std::string() : r.error(), kSessionChangedSentence) << c.name;
        }
    }
    // The fresh session must itself pass the permission check first.
    json expired = session_json();
    // A disabled status makes the fresh session fail the permission check, and that sentence is
    // returned instead of the session-changed one.
    expired["actor"]["status"] = "disabled";
    EXPECT_EQ(
        require_unchanged_session(captured, session_from(expired), kAttendanceWrite, at(kNowMs - 1))
            .error(),
        kNoPermissionSentence);
}

class SessionCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Removes the cookie name and "=" from the fake's header, leaving the raw value that the
        // tests place into window cookies.
        fake.serve_session(session_json());
        cookie_value =
            fake.session_cookie_header().substr(std::string("__Host-vkm_session=").size());
    }
    test::FakeWorkspace fake;
    // One minute before kNowMs, so the served session passes the expiry check.
    test::FakeClock clock{kNowMs - 60'000};
    std::string cookie_value;
};

// Cookie fields are name, value, secure and HttpOnly. Only an exactly named cookie with both flags
// set is used, and a cookie missing a flag is skipped even when it comes first, so "stolen" is
// never sent. On success exactly one session request carries the cookie header. On failure no
// request is made.
TEST_F(SessionCheckTest, UsesTheFirstSecureHttpOnlyCookie) {
    struct Case {
        const char* name;
        std::vector<Cookie> cookies;
        std::string expected;  // "" for a pass
    };
    const std::string v = cookie_value;
    const Case cases[] = {
        {"one flagged cookie", {{"__Host-vkm_session", v, true, true}}, ""},
        {"unflagged first is never used",
         {{"__Host-vkm_session", "stolen", true, false}, {"__Host-vkm_session", v, true, true}},
         ""},
        {"not secure", {{"__Host-vkm_session", v, false, true}}, std::string(kSignInSentence)},
        {"only without HttpOnly",
         {{"__Host-vkm_session", v, true, false}},
         std::string(kSignInSentence)},
        {"name in another case",
         {{"__host-vkm_session", v, true, true}},
         std::string(kSignInSentence)},
        {"no cookies", {}, std::string(kSignInSentence)},
    };
    for (const auto& c : cases) {
        test::FakeWindow window("main", kWorkspace + "dashboard");
        window.set_cookies(c.cookies);
        fake.clear_requests();
        auto r = check_workspace_session(window, fake.client(), kAttendanceWrite, clock);
        EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
        if (r) {
            EXPECT_EQ(r->cookie, fake.session_cookie_header()) << c.name;
            EXPECT_EQ(r->session.actor.role, "owner");
            auto sent = fake.requests_to("/api/vkm/v1/session");
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0].header("Cookie"), fake.session_cookie_header());
        } else {
            EXPECT_TRUE(fake.requests().empty()) << c.name;
        }
    }
}

// A window labelled other than "main", or one showing a URL outside the workspace host, is refused
// before the cookie store is touched.
TEST_F(SessionCheckTest, WindowGuardComesBeforeAnyCookieRead) {
    for (auto [label, url] : {std::pair<std::string, std::string>{"other", kWorkspace},
                              {"main", "brelvanta://localhost/index.html"},
                              {"main", "https://elsewhere.example/"}}) {
        test::FakeWindow window(label, url);
        window.set_cookies(std::vector<Cookie>{{"__Host-vkm_session", cookie_value, true, true}});
        auto r = check_workspace_session(window, fake.client(), kAttendanceWrite, clock);
        ASSERT_FALSE(r);
        // rfind with position 0 tests for the prefix, so this asserts that no recorded window call
        // begins with "cookies".
        for (const auto& call : window.calls())
            EXPECT_NE(call.rfind("cookies", 0), 0u) << call;
        EXPECT_TRUE(fake.requests().empty());
    }
}

// A window on the workspace URL whose cookie read throws instead of returning a WindowError. It
// checks that the exception is turned into a sentence rather than escaping.
class ThrowingCookiesWindow final : public Window {
  public:
    std::string label() const override { return "main"; }
    std::expected<std::string, WindowError> url() override { return kWorkspace; }
    std::expected<std::vector<Cookie>, WindowError> cookies(std::string_view) override {
        throw std::runtime_error("cookie store fault");
    }
    std::expected<void, WindowError> evaluate_script(std::string_view) override { return {}; }
    std::expected<void, WindowError> navigate(std::string_view) override { return {}; }
    std::expected<void, WindowError> show() override { return {}; }
    std::expected<void, WindowError> unminimize() override { return {}; }
    std::expected<void, WindowError> focus() override { return {}; }
};

// Any reported cookie error becomes the sign-in sentence, while a thrown exception becomes the
// auth-unavailable sentence. Neither case sends a request to the workspace.
TEST_F(SessionCheckTest, CookieReadFailures) {
    for (auto error : {WindowError::failed, WindowError::timed_out, WindowError::closed}) {
        test::FakeWindow window("main", kWorkspace);
        window.set_cookies(std::unexpected(error));
        auto r = check_workspace_session(window, fake.client(), kAttendanceWrite, clock);
        EXPECT_EQ(r.error(), kSignInSentence);
    }
    ThrowingCookiesWindow throwing;
    auto r = check_workspace_session(throwing, fake.client(), kAttendanceWrite, clock);
    EXPECT_EQ(r.error(), kAuthUnavailableSentence);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SessionCheckTest, WorkspaceAnswers) {
    test::FakeWindow window("main", kWorkspace);
    window.set_cookies(std::vector<Cookie>{{"__Host-vkm_session", cookie_value, true, true}});

    // An answer with only a contract version does not parse as a session, so it is treated as not
    // signed in.
    fake.serve_session(json{{"contractVersion", 1}});
    EXPECT_EQ(check_workspace_session(window, fake.client(), kAttendanceWrite, clock).error(),
              kSignInSentence);

    fake.set_session_cookie_value("rotated");  // our cookie is no longer the workspace's: 401
    fake.serve_session(session_json());
    EXPECT_EQ(check_workspace_session(window, fake.client(), kAttendanceWrite, clock).error(),
              "Sign in again to continue.");
}

// Six tasks spin until released and keep the runtime busy. The confirm call runs through
// run_blocking inside a seventh task and is still expected to finish within ten seconds. A
// different session id afterwards yields the session-changed sentence.
TEST_F(SessionCheckTest, ConfirmUnchangedFromABlockingJobWhileOthersWait) {
    test::FakeWindow window("main", kWorkspace);
    window.set_cookies(std::vector<Cookie>{{"__Host-vkm_session", cookie_value, true, true}});
    auto first = check_workspace_session(window, fake.client(), kOrganizationWrite, clock);
    ASSERT_TRUE(first);

    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    std::promise<std::expected<void, std::string>> done;
    TaskRuntime runtime;
    // Released before the runtime joins its tasks, however this test ends: a failed assertion
    // must not leave the spinning tasks to hang the test program.
    struct ReleaseOnExit {
        std::atomic<bool>& release;
        ~ReleaseOnExit() { release = true; }
    } release_on_exit{release};
    for (int i = 0; i < 6; ++i) {
        runtime.spawn([&] {
            ++waiting;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    runtime.spawn([&] {
        done.set_value(run_blocking(
            [&] {
                return confirm_session_unchanged(window, fake.client(), first->session,
                                                 kOrganizationWrite, clock);
            },
            "Reader enrollment was interrupted."));
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // Releases the spinners as soon as the result arrives, so they stop before the rest of the
    // test. release_on_exit covers the early-return paths.
    release = true;

    json changed = session_json();
    changed["sessionId"] = "66666666-6666-4666-8666-666666666666";
    fake.serve_session(changed);
    EXPECT_EQ(
        confirm_session_unchanged(window, fake.client(), first->session, kOrganizationWrite, clock)
            .error(),
        kSessionChangedSentence);
}

}  // namespace
}  // namespace bv::core

namespace bv::core {
namespace {

// recheck_before_write first compares the workspace generation and makes no request if it moved.
// It then queries the session once and applies the owner check to the captured session. Last, it
// compares the generation again after the answer arrives.
TEST_F(SessionCheckTest, RecheckBeforeWriteRunsItsStepsInOrder) {
    auto window = std::make_shared<test::FakeWindow>("main", kWorkspace);
    window->set_cookies(std::vector<Cookie>{{"__Host-vkm_session", cookie_value, true, true}});
    // The protected folder path is never created here. The test uses the desktop only for its HTTP
    // client and workspace generation.
    auto desktop =
        make_desktop(DesktopParts{fake.client(), ProtectedFolder{"/nonexistent"}, {}, nullptr});
    auto first = check_workspace_session(*window, desktop->http_client, kOrganizationWrite, clock);
    ASSERT_TRUE(first);
    // Captures the window, the current generation and the checked session. The recheck compares
    // against these later.
    WriteRecheck recheck{window, capture_workspace_generation(*desktop), first->session};
    fake.clear_requests();

    EXPECT_TRUE(recheck_before_write(*desktop, recheck, clock));
    EXPECT_EQ(fake.requests_to("/api/vkm/v1/session").size(), 1u);

    // A cancel in between stops the write before anything is asked of the workspace.
    desktop->workspace_generation->fetch_add(1);
    fake.clear_requests();
    EXPECT_EQ(recheck_before_write(*desktop, recheck, clock).error(), kGenerationMovedSentence);
    EXPECT_TRUE(fake.requests().empty());

    // A staff member who is not the owner, with an unchanged session, is refused by the owner
    // check on the captured session.
    json staff = session_json();
    staff["actor"]["role"] = "staff";
    fake.serve_session(staff);
    auto staff_check =
        check_workspace_session(*window, desktop->http_client, kOrganizationWrite, clock);
    ASSERT_TRUE(staff_check);
    WriteRecheck staff_recheck{window, capture_workspace_generation(*desktop),
                               staff_check->session};
    // The staff session is unchanged relative to itself, so the refusal comes from the owner check
    // alone.
    EXPECT_EQ(recheck_before_write(*desktop, staff_recheck, clock).error(), kOwnerOnlySentence);

    // A cancel while the workspace confirms the session is caught by the last check: the
    // session answer itself moves the generation.
    fake.route("GET", "/api/vkm/v1/session", [&](const test::RecordedRequest&) {
        // Moving the generation inside the request handler means only a check made after the reply
        // can catch it. The single recorded request shows that the query itself still ran.
        desktop->workspace_generation->fetch_add(1);
        return test::FakeReply::json(200, session_json());
    });
    WriteRecheck late_recheck{window, capture_workspace_generation(*desktop), first->session};
    fake.clear_requests();
    EXPECT_EQ(recheck_before_write(*desktop, late_recheck, clock).error(),
              kGenerationMovedSentence);
    EXPECT_EQ(fake.requests_to("/api/vkm/v1/session").size(), 1u);
}

}  // namespace
}  // namespace bv::core
