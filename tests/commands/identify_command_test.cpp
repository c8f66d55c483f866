/*
 * Tests `desktop_identify` through `IdentifyFixture`, which fakes the workspace's access, session
 * and upload endpoints, the fingerprint reader script and the on-disk pending queue. The reader's
 * attendance access is requested and checked before any reader call. A matched scan is written to
 * the queue before its upload and removed only when the receipt verifies it or gives a denial.
 * Answers are JSON objects with `recorded`, `message`, `pending` and an optional `receipt`, where
 * `pending` counts what stays queued. Later tests run a scan on its own thread to show that a
 * generation or session change, or a cancel, stops it without storing anything.
 */
#include "commands/identify_command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "identify_fixture.hpp"
#include "records/json_value.hpp"
#include "util/digest.hpp"
#include "util/rfc3339.hpp"

namespace bv::records {
// Failure messages show a queued scan as its stored JSON text.
void PrintTo(const Pending& pending, std::ostream* out) {
    *out << write_pending_text(pending);
}
}  // namespace bv::records

namespace bv::commands {
namespace {

using test::outcome;

const std::string kSessionChanged =
    "error:The signed-in workspace or permissions changed. Start this action again.";
const std::string kGenerationMoved =
    "error:You signed out or changed the workspace. Start this action again.";
const std::string kNoLongerAvailable = "error:" + std::string(kReaderNoLongerAvailableSentence);
// Message text, not an error: it appears in the `message` field of a not-recorded answer.
const std::string kReceiptUnverified = "The attendance confirmation could not be verified.";

// nlohmann::json objects keep their keys sorted, so `dump` gives keys in ascending order and
// matches the command's output byte for byte. For example, recorded false, message null, no
// receipt and pending 1 give `ok:{"message":null,"pending":1,"recorded":false}`. The `receipt` key
// is added only when the receipt is not null.
std::string identify_answer(bool recorded, const json& message, const json& receipt,
                            std::size_t pending) {
    json result = {{"recorded", recorded}, {"message", message}, {"pending", pending}};
    if (!receipt.is_null())
        result["receipt"] = receipt;
    return "ok:" + result.dump();
}

// ---------------------------------------------------------------------------------------------
// The checks before the finger, in their order.

TEST(Identify, ChecksBeforeTheFingerComeInOrderAndTouchNothing) {
    struct Case {
        const char* name;
        std::function<void(json&)> change_access;  // none: the request fails
        const char* subject;
        const char* action;
        std::string expected;
    };
    // Builds a change that sets one key of the access answer.
    const auto with = [](const char* key, json value) {
        return [key, value](json& answer) { answer[key] = value; };
    };
    // Each case spoils one field of an otherwise valid access answer, and all such cases answer
    // that the reader is no longer available. A failed access request gives the workspace-gone
    // sentence instead. A member check-out against a good reader is refused by the member rule,
    // but the revoked case shows the reader's refusal is reported first.
    const std::vector<Case> cases = {
        {"revoked reader", with("state", "revoked"), "member", "check_in", kNoLongerAvailable},
        {"simulated reader", with("mode", "simulation"), "member", "check_in", kNoLongerAvailable},
        {"another reader's id", with("id", uuid_v4().to_string()), "member", "check_in",
         kNoLongerAvailable},
        {"another branch", with("branchId", uuid_v4().to_string()), "member", "check_in",
         kNoLongerAvailable},
        {"state of another type", with("state", 1), "member", "check_in", kNoLongerAvailable},
        {"mode missing", [](json& a) { a.erase("mode"); }, "member", "check_in",
         kNoLongerAvailable},
        {"an answer that is no object", [](json& a) { a = json::array(); }, "member", "check_in",
         kNoLongerAvailable},
        {"the request fails", nullptr, "member", "check_in",
         "error:" + std::string(core::workspace_sentence::kGone)},
        // The reader's refusal is told before the member rule.
        {"member check-out, revoked reader", with("state", "revoked"), "member", "check_out",
         kNoLongerAvailable},
        {"member check-out", [](json&) {}, "member", "check_out",
         "error:" + std::string(kMemberCheckOutSentence)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentifyFixture x;
        // Answers 404 when the case has no change, and otherwise sends `access_answer()` with the
        // case's change applied.
        x.serve_access([&](const RecordedRequest&) {
            if (!c.change_access)
                return FakeReply::json(404, {{"error", "gone"}});
            json answer = access_answer();
            c.change_access(answer);
            return FakeReply::json(200, answer);
        });
        // Uploads are served as recorded, so a check that wrongly let the scan through would show
        // up below as a stored scan or an upload.
        x.serve_uploads(
            [](const json& event) { return FakeReply::json(200, recorded_receipt(event)); });
        // A finger is ready, so a missing check would reach the reader instead of blocking.
        x.script.touch({.finger = "right-thumb"});
        EXPECT_EQ(x.run(args(c.subject, c.action)), c.expected);
        // The reader was never called, nothing was queued or uploaded, and exactly one access
        // request was made.
        EXPECT_TRUE(x.script.call_names().empty());
        EXPECT_TRUE(x.stored().empty());
        EXPECT_EQ(x.uploads(), 0u);
        EXPECT_EQ(x.workspace.requests_to(core::scanner_attendance_access_path(kDevice)).size(),
                  1u);
    }
}

// ---------------------------------------------------------------------------------------------
// A matched finger: queued before the upload, removed after the receipt.

TEST(Identify, ARecordedScanIsQueuedBeforeItsUploadAndRemovedAfter) {
    // Both actions, with a staff subject; the member check-out rule does not apply to staff.
    for (const char* action : {"check_in", "check_out"}) {
        SCOPED_TRACE(action);
        IdentifyFixture x;
        // One earlier scan is queued so the new one can be seen appended behind it, and left alone
        // when the new one is removed.
        const Pending earlier = x.queued_scan();
        x.store({earlier});
        json sent;
        // Captures the uploaded event so its fields and id can be checked against the queue.
        x.serve_uploads([&](const json& event) {
            sent = event;
            return FakeReply::json(200, recorded_receipt(event));
        });
        x.script.touch({.finger = "right-thumb"});
        const std::string answer = x.run(args("staff", action));

        ASSERT_FALSE(sent.is_null());
        EXPECT_EQ(sent["memberReference"], kKnownReference);
        EXPECT_EQ(sent["subjectType"], "staff");
        EXPECT_EQ(sent["action"], action);
        EXPECT_EQ(sent["method"], "fingerprint");
        EXPECT_EQ(sent["outcome"], "matched");
        // The event time is the fake clock's instant, in RFC 3339 with milliseconds.
        EXPECT_EQ(sent["occurredAt"], format_rfc3339_millis(x.f.clock.unix_millis()));
        // The scan was on disk, behind the earlier one, when the workspace received it.
        ASSERT_TRUE(x.queued_during_upload);
        // At upload time the queue held the earlier scan first and the new scan last, with the
        // same event id, device and branch as the upload.
        ASSERT_EQ(x.queued_during_upload->size(), 2u);
        EXPECT_EQ(x.queued_during_upload->front(), earlier);
        EXPECT_EQ(json(x.queued_during_upload->back().event.event_id.to_string()), sent["eventId"]);
        EXPECT_EQ(x.queued_during_upload->back().device, kDevice);
        EXPECT_EQ(x.queued_during_upload->back().branch, kBranch);

        // The receipt echoed in the answer. Keys that `recorded_receipt` does not set come back as
        // null.
        const json receipt = {{"attendanceId", "9a1f0000-0000-4000-8000-000000000001"},
                              {"duplicate", nullptr},
                              {"eventId", sent["eventId"]},
                              {"reason", nullptr},
                              {"simulation", nullptr},
                              {"status", "recorded"},
                              {"subjectType", nullptr}};
        // Keys ascending, at both levels; "pending" counts what is left after the removal.
        EXPECT_EQ(answer, identify_answer(true, nullptr, receipt, 1));
        // Only the earlier scan remains, so `pending` is 1.
        EXPECT_EQ(x.stored(), std::vector<Pending>{earlier});
    }
}

// A receipt counts as recorded only if it names the same event, is not a simulation and carries an
// attendance id; otherwise the scan stays queued and the answer is not recorded with the
// unverified message. A denial is a final answer: it removes the scan and returns the denial
// message with the full receipt and pending 0.
TEST(Identify, ReceiptsDecideWhatLeavesTheQueue) {
    struct Case {
        const char* name;
        std::function<json(const json&)> receipt;
        bool removed;
        std::function<std::string(const json& receipt)> expected;
    };
    // Ignores the receipt: every unverified case gives the same answer with one scan left.
    const auto kept_unverified = [](const json&) {
        return identify_answer(false, kReceiptUnverified, nullptr, 1);
    };
    const std::vector<Case> cases = {
        {"another event id",
         [](const json& e) {
             json r = recorded_receipt(e);
             r["eventId"] = uuid_v4().to_string();
             return r;
         },
         false, kept_unverified},
        {"a simulated recording",
         [](const json& e) {
             json r = recorded_receipt(e);
             r["simulation"] = true;
             return r;
         },
         false, kept_unverified},
        {"recorded without an attendance id",
         [](const json& e) {
             return json{{"eventId", e["eventId"]}, {"status", "recorded"}};
         },
         false, kept_unverified},
        {"denied",
         [](const json& e) {
             return json{{"eventId", e["eventId"]},
                         {"status", "denied"},
                         {"reason", "membership_denied"},
                         {"subjectType", "member"},
                         {"duplicate", false}};
         },
         true,
         [](const json& r) {
             // The expected message comes from `core::denial_reason_message` rather than being
             // written out, and it must have a value for a denied receipt with this reason.
             records::ScannerReceipt receipt;
             receipt.status = records::ReceiptStatus::denied;
             receipt.reason = "membership_denied";
             // The receipt as the answer shows it: absent keys are null, and keys are in sorted
             // order.
             const json full = {{"attendanceId", nullptr}, {"duplicate", false},
                                {"eventId", r["eventId"]}, {"reason", "membership_denied"},
                                {"simulation", nullptr},   {"status", "denied"},
                                {"subjectType", "member"}};
             return identify_answer(false, *core::denial_reason_message(receipt), full, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentifyFixture x;
        json receipt;
        x.serve_uploads([&](const json& event) {
            receipt = c.receipt(event);
            return FakeReply::json(200, receipt);
        });
        x.script.touch({.finger = "right-thumb"});
        const std::string answer = x.run(args("member", "check_in"));
        EXPECT_EQ(answer, c.expected(receipt));
        EXPECT_EQ(x.stored().size(), c.removed ? 0u : 1u);
    }
}

// A 503 answers not recorded with the temporarily-unavailable message. The earlier scan and the
// new one both stay, so `pending` is 2.
TEST(Identify, AFailedUploadAnswersNotRecordedAndKeepsTheScan) {
    IdentifyFixture x;
    x.store({x.queued_scan()});
    x.serve_uploads([](const json&) { return FakeReply::json(503, {{"error", "unavailable"}}); });
    x.script.touch({.finger = "right-thumb"});
    EXPECT_EQ(
        x.run(args("member", "check_in")),
        identify_answer(false, "Reader connections are temporarily unavailable.", nullptr, 2));
    EXPECT_EQ(x.stored().size(), 2u);
}

// The generation is moved while the upload is in flight. The answer reports the move, and the scan
// stays queued even though the workspace sent a recorded receipt.
TEST(Identify, AGenerationMovedDuringTheUploadKeepsTheAnsweredScan) {
    IdentifyFixture x;
    x.serve_uploads([&](const json& event) {
        ++*x.f.desktop->workspace_generation;
        return FakeReply::json(200, recorded_receipt(event));
    });
    x.script.touch({.finger = "right-thumb"});
    EXPECT_EQ(x.run(args("member", "check_in")), kGenerationMoved);
    EXPECT_EQ(x.stored().size(), 1u);
}

// When the upload fails, the not-recorded answer is returned and the generation change is not
// reported; the scan stays, with `pending` at 1.
TEST(Identify, AGenerationMovedBeforeAFailedUploadIsNotChecked) {
    IdentifyFixture x;
    x.serve_uploads([&](const json&) {
        ++*x.f.desktop->workspace_generation;
        return FakeReply::json(503, {{"error", "unavailable"}});
    });
    x.script.touch({.finger = "right-thumb"});
    EXPECT_EQ(
        x.run(args("member", "check_in")),
        identify_answer(false, "Reader connections are temporarily unavailable.", nullptr, 1));
    EXPECT_EQ(x.stored().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The queue limit.

TEST(Identify, TheQueueHoldsAtMostFiveHundredScans) {
    // With 499 queued, the new scan fits, giving 500. With 500 queued, the finger is still read,
    // but the answer is queue full, the queue is unchanged and nothing is uploaded.
    for (std::size_t before : {std::size_t{499}, std::size_t{500}}) {
        SCOPED_TRACE(before);
        IdentifyFixture x;
        std::vector<Pending> queue;
        for (std::size_t i = 0; i < before; ++i)
            queue.push_back(x.queued_scan());
        x.store(queue);
        // Uploads fail, so the new scan is kept and counts toward the total.
        x.serve_uploads([](const json&) { return FakeReply::json(503, {{"error", "x"}}); });
        x.script.touch({.finger = "right-thumb"});
        const std::string answer = x.run(args("member", "check_in"));
        // The finger was read either way.
        EXPECT_FALSE(x.script.call_names().empty());
        if (before == 499) {
            EXPECT_EQ(answer,
                      identify_answer(false, "Reader connections are temporarily unavailable.",
                                      nullptr, 500));
            EXPECT_EQ(x.stored().size(), 500u);
        } else {
            EXPECT_EQ(answer, "error:" + std::string(kQueueFullSentence));
            EXPECT_EQ(x.stored(), queue);
            EXPECT_EQ(x.uploads(), 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// While the finger is awaited.

// Runs the command on its own thread until the framework waits for a finger.
std::future<std::string> start_waiting(IdentifyFixture& x) {
    // Captures the fixture by reference, so it must outlive the future. A future from `std::async`
    // blocks in its destructor until the run ends, so the finger must be touched or the scan
    // stopped before the future goes away.
    auto running =
        std::async(std::launch::async, [&x] { return x.run(args("member", "check_in")); });
    // Returns once the reader script is waiting for a touch, so changes made after this happen
    // mid-scan.
    EXPECT_TRUE(x.script.wait_until_blocked());
    return running;
}

TEST(Identify, ASessionOrGenerationChangeAfterTheMatchStoresNothing) {
    struct Case {
        const char* name;
        std::function<void(IdentifyFixture&)> change;
        std::string expected;
    };
    // A moved generation answers `kGenerationMoved`, and a session with another id answers
    // `kSessionChanged`. Both changes are made while the finger is awaited, and in both the match
    // is discarded: nothing is queued and nothing is uploaded.
    const std::vector<Case> cases = {
        {"generation", [](IdentifyFixture& x) { ++*x.f.desktop->workspace_generation; },
         kGenerationMoved},
        {"another session",
         [](IdentifyFixture& x) {
             // Later session requests now return a different session id.
             x.workspace.serve_session(session_json("66666666-6666-4666-8666-666666666666"));
         },
         kSessionChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdentifyFixture x;
        x.serve_uploads(
            [](const json& event) { return FakeReply::json(200, recorded_receipt(event)); });
        auto running = start_waiting(x);
        c.change(x);
        x.script.touch({.finger = "right-thumb"});
        EXPECT_EQ(running.get(), c.expected);
        EXPECT_TRUE(x.stored().empty());
        EXPECT_EQ(x.uploads(), 0u);
    }
}

TEST(Identify, ACancelWhileTheFingerIsAwaitedEndsTheScan) {
    IdentifyFixture x;
    x.serve_uploads(
        [](const json& event) { return FakeReply::json(200, recorded_receipt(event)); });
    auto running = start_waiting(x);
    // What a cancel or a sign-out does, from another thread.
    std::thread([&x] { (void)core::stop_reader_work(*x.f.desktop); }).join();
    EXPECT_EQ(running.get(), "error:" + std::string(readers::kWbfCancelledSentence));
    EXPECT_TRUE(x.stored().empty());
    EXPECT_EQ(x.uploads(), 0u);
    // The reader session opened for the scan is closed.
    EXPECT_EQ(x.script.open_sessions(), 0u);

    // The slot is free at once for the next scan.
    x.script.touch({.finger = "right-thumb"});
    // `rfind` at position 0 is a prefix test: the next scan succeeds right away.
    EXPECT_EQ(x.run(args("member", "check_in")).rfind("ok:", 0), 0u);
}

// Stopping a scan never waits for a thread behind other commands: here 256 calls wait on a
// window that does not answer, as many as the runtime gives threads to.
TEST(Identify, StoppingReachesAWaitingScanWhile256OtherCommandsWait) {
    // The count of threads the runtime gives, as the comment above says.
    constexpr std::size_t kWaiting = 256;
    for (const char* stop : {"desktop_cancel", "desktop_forget_session"}) {
        SCOPED_TRACE(stop);
        IdentifyFixture x;
        // The promise is shared with the reply callback, so it outlives this lambda. Each dispatch
        // must report the name as handled.
        const auto dispatch = [&x](const char* name, std::shared_ptr<test::FakeWindow> window) {
            auto answer = std::make_shared<std::promise<std::string>>();
            EXPECT_TRUE(dispatch_desktop_command(
                x.f.services, {name, args("member", "check_in"), std::move(window)},
                [answer](CommandResult result) { answer->set_value(outcome(result)); }));
            return answer->get_future();
        };

        // The scan is dispatched on the fixture window and left waiting for a finger.
        auto scan = dispatch("desktop_identify", x.f.window);
        ASSERT_TRUE(x.script.wait_until_blocked());

        std::promise<void> release;
        auto stuck = std::make_shared<test::FakeWindow>("main", test::kWorkspaceUrl);
        // Every call made on this window blocks until `release` is set, which holds the threads
        // running those status calls.
        stuck->hold_calls(release.get_future().share());
        std::vector<std::future<std::string>> waiting;
        for (std::size_t i = 0; i < kWaiting; ++i)
            waiting.push_back(dispatch("desktop_status", stuck));
        // Every thread the runtime will give is taken; the last status call waits for one.
        for (int i = 0; i < 2000 && stuck->calls().size() < kWaiting - 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(stuck->calls().size(), kWaiting - 1);

        // The stop is dispatched while the status calls still hold their threads, and must answer
        // within 10 seconds.
        auto stopped = dispatch(stop, x.f.window);
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(stopped.get(), "ok:null");
        ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(scan.get(), "error:" + std::string(readers::kWbfCancelledSentence));
        EXPECT_TRUE(x.stored().empty());
        // Every status call is still blocked, so the stop did not wait for any of them.
        for (auto& w : waiting)
            EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        // Releases the held calls and waits for them, so none outlives the fixture.
        release.set_value();
        for (auto& w : waiting)
            w.wait();
    }
}

// ---------------------------------------------------------------------------------------------
// The whole road, twice, with every request checked as the workspace would.

TEST(Identify, TheWholeRoadSendsEachRequestAsTheWorkspaceExpects) {
    // Two complete scans, one second apart on the fake clock. For each upload the handler records
    // the token claims, the exact body, and whether that event was the only entry on disk when it
    // arrived.
    IdentifyFixture x;
    const std::string origin = "https://" + std::string(identity::kWorkspaceHost);
    std::vector<UploadClaims> claims;
    std::vector<std::string> bodies;
    std::vector<bool> queued;
    x.workspace.serve_uploads(kOrg, kDevice, [&](const RecordedRequest& r, const UploadClaims& c) {
        claims.push_back(c);
        bodies.push_back(r.body);
        const json event = json::parse(r.body);
        const auto on_disk = x.stored();
        queued.push_back(on_disk.size() == 1 &&
                         json(on_disk.front().event.event_id.to_string()) == event["eventId"]);
        return FakeReply::json(200, recorded_receipt(event));
    });
    for (int i = 0; i < 2; ++i) {
        x.script.touch({.finger = "right-thumb"});
        // A prefix test: recorded answers start with a null message and `pending` 0.
        EXPECT_EQ(x.run(args("member", "check_in")).rfind("ok:{\"message\":null,\"pending\":0,", 0),
                  0u);
        x.f.clock.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(x.stored().empty());
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(queued, (std::vector<bool>{true, true}));
    // Each upload's token carries its own `jti`.
    EXPECT_NE(claims[0].jti, claims[1].jti);
    for (std::size_t i = 0; i < claims.size(); ++i) {
        // The body-hash claim must equal the lowercase hex SHA-256 of the exact bytes sent.
        const Sha256 digest = sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(bodies[i].data()), bodies[i].size()));
        EXPECT_EQ(claims[i].body_sha256, hex_lower(digest));
        EXPECT_EQ(claims[i].org, kOrg.to_string());
        EXPECT_EQ(claims[i].sub, kDevice.to_string());
        // The token lifetime is exactly `core::kAttendanceTokenTtl`.
        EXPECT_EQ(claims[i].exp - claims[i].iat, core::kAttendanceTokenTtl);
    }

    const std::string access = core::scanner_attendance_access_path(kDevice);
    const std::string upload = core::scanner_events_path(kOrg, kDevice);
    std::size_t uploads = 0;
    // Every request carries the workspace Origin and a JSON Accept header. Uploads carry
    // Authorization, and neither a cookie nor a CSRF token. All other requests are GETs to the
    // access or session path with exactly one Cookie header, equal to the session cookie, and no
    // Authorization.
    for (const RecordedRequest& r : x.workspace.requests()) {
        SCOPED_TRACE(r.method + " " + r.path);
        EXPECT_EQ(r.header("Origin"), origin);
        EXPECT_EQ(r.header("Accept"), "application/json");
        if (r.path == upload) {
            ++uploads;
            EXPECT_FALSE(r.header("Cookie"));
            EXPECT_FALSE(r.header("X-CSRF-Token"));
            EXPECT_TRUE(r.header("Authorization"));
        } else {
            EXPECT_TRUE(r.path == access || r.path == core::kWorkspaceSessionPath);
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.header("Cookie"), x.workspace.session_cookie_header());
            EXPECT_EQ(r.header_count("Cookie"), 1u);
            EXPECT_FALSE(r.header("Authorization"));
        }
    }
    EXPECT_EQ(uploads, 2u);
}

}  // namespace
}  // namespace bv::commands
