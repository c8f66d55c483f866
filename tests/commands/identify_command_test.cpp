#include "commands/identify_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/temp_folder.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/wbf.hpp"
#include "records/json_value.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/rfc3339.hpp"
#include "winbio_script.hpp"
#include "winbio_simulator.hpp"

namespace bv::records {
// Failure messages show a queued scan as its stored JSON text.
void PrintTo(const Pending& pending, std::ostream* out) {
    *out << write_pending_text(pending);
}
}  // namespace bv::records

namespace bv::commands {
namespace {

using nlohmann::json;
using platform::WinBioGuid;
using records::Pending;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;
using test::UploadClaims;

Uuid id(const char* text) {
    return *parse_uuid(text);
}

const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kStaff = id("22222222-2222-4222-8222-222222222222");
const Uuid kDevice = id("55555555-5555-4555-8555-555555555555");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kDatabaseId = id("00112233-4455-6677-8899-aabbccddeeff");

constexpr platform::WinBioUnitId kUnit = 7;
constexpr WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
constexpr WinBioGuid kKnownTemplate{
    0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x7d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
const std::string kKnownReference = "wbf-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";

const std::string kSessionChanged =
    "error:The signed-in workspace or permissions changed. Start this action again.";
const std::string kGenerationMoved =
    "error:You signed out or changed the workspace. Start this action again.";
const std::string kNoLongerAvailable = "error:" + std::string(kReaderNoLongerAvailableSentence);
const std::string kReceiptUnverified = "The attendance confirmation could not be verified.";

json session_json(std::string session_id = "11111111-1111-4111-8111-111111111111") {
    return {
        {"contractVersion", 1},
        {"sessionId", session_id},
        {"actor",
         {{"id", kStaff.to_string()},
          {"role", "staff"},
          {"status", "active"},
          {"permissions", {"attendance:write"}},
          {"branchIds", {kBranch.to_string()}}}},
        {"organization", {{"id", kOrg.to_string()}}},
        {"expiresAt", "2030-01-01T00:00:00Z"},
    };
}

json access_answer() {
    return {{"id", kDevice.to_string()},
            {"branchId", kBranch.to_string()},
            {"state", "paired"},
            {"mode", "hardware"},
            {"label", "Front desk"}};
}

std::string args(std::string_view subject, std::string_view action) {
    return json{{"subjectType", subject}, {"action", action}}.dump();
}

// A signed-in staff account in the workspace window, a real protected folder, the biometric
// reader paired and selected, its unit holding one enrolled finger.
struct IdentifyFixture {
    IdentifyFixture() {
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabase);
        script.add_template(kUnit, kDatabase, kKnownTemplate, "right-thumb");
        script.clear_calls();

        EXPECT_TRUE(core::prepare_protected_folder(folder));
        workspace.set_clock(f.clock);
        workspace.serve_session(session_json());
        f.desktop = core::make_desktop(
            core::DesktopParts{workspace.client(), core::ProtectedFolder{folder, {}},
                               readers::wbf_cancel_port(*drivers.winbio), credentials});
        drivers.clock = &f.clock;
        f.services.desktop = f.desktop;
        f.services.reader_drivers = drivers;
        f.window->set_url(test::kWorkspaceUrl);
        const std::string cookie = workspace.session_cookie_header();
        f.window->set_cookies(std::vector<core::Cookie>{
            {"__Host-vkm_session", cookie.substr(cookie.find('=') + 1), true, true}});

        auto key = core::load_reader_key(*credentials, kOrg, kDevice, true);
        EXPECT_TRUE(key);
        auto der = base64_decode(*core::encode_reader_public_key(*key));
        EXPECT_TRUE(workspace.register_reader_key(kOrg, kDevice, *der));

        records::ReaderProfiles profiles;
        EXPECT_TRUE(readers::upsert_reader_profile(
            profiles, records::ReaderConfig{kDevice, kBranch, kUnit, kDatabaseId}));
        EXPECT_TRUE(readers::save_reader_profiles(*f.desktop, storage_session(), profiles));

        serve_access([](const RecordedRequest&) { return FakeReply::json(200, access_answer()); });
    }

    records::Session storage_session() const {
        records::Session s;
        s.organization.id = kOrg;
        s.actor.id = kStaff;
        s.actor.branch_ids = {kBranch};
        return s;
    }
    void store(const std::vector<Pending>& queue) {
        ASSERT_TRUE(core::save_pending_attendance(f.desktop->protected_folder, *credentials,
                                                  storage_session(), kStaff, queue));
    }
    std::vector<Pending> stored() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded =
            core::load_protected_record(*held, *credentials, core::pending_queue_key(kOrg, kStaff),
                                        &records::read_pending_queue_text);
        EXPECT_TRUE(loaded);
        return loaded && *loaded ? **loaded : std::vector<Pending>{};
    }

    void serve_access(std::function<FakeReply(const RecordedRequest&)> handler) {
        workspace.protected_route("GET", core::scanner_attendance_access_path(kDevice),
                                  std::move(handler));
    }
    // Every upload gets `answer(event, claims)`; the queue as stored at that moment is kept.
    void serve_uploads(std::function<FakeReply(const json&)> answer) {
        workspace.serve_uploads(kOrg, kDevice,
                                [this, answer](const RecordedRequest& r, const UploadClaims&) {
                                    std::lock_guard lock(mutex);
                                    queued_during_upload = stored();
                                    return answer(json::parse(r.body));
                                });
    }
    std::size_t uploads() const {
        return workspace.requests_to(core::scanner_events_path(kOrg, kDevice)).size();
    }

    // Through the table, so the frame claims the slot and keeps the generation.
    std::string run(const std::string& arguments) {
        for (const CommandDefinition& command : command_table()) {
            if (command.name == "desktop_identify") {
                auto result = run_command(f.services, command,
                                          CommandCall{"desktop_identify", arguments, f.window});
                EXPECT_FALSE(f.desktop->reader_busy->load());
                return outcome(result);
            }
        }
        return "no such command";
    }

    // A matched scan of the reader, captured a minute ago.
    Pending queued_scan() {
        Pending p;
        p.device = kDevice;
        p.branch = kBranch;
        p.event.event_id = uuid_v4();
        p.event.member_reference = kKnownReference;
        p.event.subject_type = records::SubjectType::member;
        p.event.action = records::AttendanceAction::check_in;
        p.event.occurred_at = format_rfc3339_millis(f.clock.unix_millis() - 60'000);
        p.event.method = "fingerprint";
        p.event.outcome = "matched";
        return p;
    }

    test::WinBioScript script;
    test::TempFolder root{"bv-identify"};
    std::filesystem::path folder = root.path() / "protected";
    test::FakeWorkspace workspace;
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    readers::ReaderDrivers drivers{.winbio = &platform::winbio_simulator()};
    test::CommandFixture f;

    std::mutex mutex;
    std::optional<std::vector<Pending>> queued_during_upload;
};

json recorded_receipt(const json& event) {
    return {{"eventId", event["eventId"]},
            {"status", "recorded"},
            {"attendanceId", "9a1f0000-0000-4000-8000-000000000001"}};
}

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
    const auto with = [](const char* key, json value) {
        return [key, value](json& answer) { answer[key] = value; };
    };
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
        x.serve_access([&](const RecordedRequest&) {
            if (!c.change_access)
                return FakeReply::json(404, {{"error", "gone"}});
            json answer = access_answer();
            c.change_access(answer);
            return FakeReply::json(200, answer);
        });
        x.serve_uploads(
            [](const json& event) { return FakeReply::json(200, recorded_receipt(event)); });
        x.script.touch({.finger = "right-thumb"});
        EXPECT_EQ(x.run(args(c.subject, c.action)), c.expected);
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
    for (const char* action : {"check_in", "check_out"}) {
        SCOPED_TRACE(action);
        IdentifyFixture x;
        const Pending earlier = x.queued_scan();
        x.store({earlier});
        json sent;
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
        EXPECT_EQ(sent["occurredAt"], format_rfc3339_millis(x.f.clock.unix_millis()));
        // The scan was on disk, behind the earlier one, when the workspace received it.
        ASSERT_TRUE(x.queued_during_upload);
        ASSERT_EQ(x.queued_during_upload->size(), 2u);
        EXPECT_EQ(x.queued_during_upload->front(), earlier);
        EXPECT_EQ(x.queued_during_upload->back().event.event_id.to_string(), sent["eventId"]);
        EXPECT_EQ(x.queued_during_upload->back().device, kDevice);
        EXPECT_EQ(x.queued_during_upload->back().branch, kBranch);

        const json receipt = {{"attendanceId", "9a1f0000-0000-4000-8000-000000000001"},
                              {"duplicate", nullptr},
                              {"eventId", sent["eventId"]},
                              {"reason", nullptr},
                              {"simulation", nullptr},
                              {"status", "recorded"},
                              {"subjectType", nullptr}};
        // Keys ascending, at both levels; "pending" counts what is left after the removal.
        EXPECT_EQ(answer, identify_answer(true, nullptr, receipt, 1));
        EXPECT_EQ(x.stored(), std::vector<Pending>{earlier});
    }
}

TEST(Identify, ReceiptsDecideWhatLeavesTheQueue) {
    struct Case {
        const char* name;
        std::function<json(const json&)> receipt;
        bool removed;
        std::function<std::string(const json& receipt)> expected;
    };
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
             records::ScannerReceipt receipt;
             receipt.status = records::ReceiptStatus::denied;
             receipt.reason = "membership_denied";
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
    for (std::size_t before : {std::size_t{499}, std::size_t{500}}) {
        SCOPED_TRACE(before);
        IdentifyFixture x;
        std::vector<Pending> queue;
        for (std::size_t i = 0; i < before; ++i)
            queue.push_back(x.queued_scan());
        x.store(queue);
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
    auto running =
        std::async(std::launch::async, [&x] { return x.run(args("member", "check_in")); });
    EXPECT_TRUE(x.script.wait_until_blocked());
    return running;
}

TEST(Identify, ASessionOrGenerationChangeAfterTheMatchStoresNothing) {
    struct Case {
        const char* name;
        std::function<void(IdentifyFixture&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"generation", [](IdentifyFixture& x) { ++*x.f.desktop->workspace_generation; },
         kGenerationMoved},
        {"another session",
         [](IdentifyFixture& x) {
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
    EXPECT_EQ(x.script.open_sessions(), 0u);

    // The slot is free at once for the next scan.
    x.script.touch({.finger = "right-thumb"});
    EXPECT_EQ(x.run(args("member", "check_in")).rfind("ok:", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// The whole road, twice, with every request checked as the workspace would.

TEST(Identify, TheWholeRoadSendsEachRequestAsTheWorkspaceExpects) {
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
                         on_disk.front().event.event_id.to_string() == event["eventId"]);
        return FakeReply::json(200, recorded_receipt(event));
    });
    for (int i = 0; i < 2; ++i) {
        x.script.touch({.finger = "right-thumb"});
        EXPECT_EQ(x.run(args("member", "check_in")).rfind("ok:{\"message\":null,\"pending\":0,", 0),
                  0u);
        x.f.clock.advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(x.stored().empty());
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(queued, (std::vector<bool>{true, true}));
    EXPECT_NE(claims[0].jti, claims[1].jti);
    for (std::size_t i = 0; i < claims.size(); ++i) {
        const Sha256 digest = sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(bodies[i].data()), bodies[i].size()));
        EXPECT_EQ(claims[i].body_sha256, hex_lower(digest));
        EXPECT_EQ(claims[i].org, kOrg.to_string());
        EXPECT_EQ(claims[i].sub, kDevice.to_string());
        EXPECT_EQ(claims[i].exp - claims[i].iat, core::kAttendanceTokenTtl);
    }

    const std::string access = core::scanner_attendance_access_path(kDevice);
    const std::string upload = core::scanner_events_path(kOrg, kDevice);
    std::size_t uploads = 0;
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
