// What the identification tests and the identification benchmark share: a signed-in staff
// account in the workspace window against a fake workspace, a real protected folder, and a
// biometric reader paired and selected whose unit holds one enrolled finger.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/wbf.hpp"
#include "util/rfc3339.hpp"
#include "winbio_script.hpp"
#include "winbio_simulator.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;
using platform::WinBioGuid;
using records::Pending;
using test::FakeReply;
using test::RecordedRequest;
using test::UploadClaims;

// The parsed value is dereferenced without a check, so every literal passed here has to be a
// well-formed UUID.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

// Fixed ids, so the session, the saved reader profile, the storage keys and the workspace routes
// built below all refer to the same organization, staff member, device and branch.
const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kStaff = id("22222222-2222-4222-8222-222222222222");
const Uuid kDevice = id("55555555-5555-4555-8555-555555555555");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kDatabaseId = id("00112233-4455-6677-8899-aabbccddeeff");

// The unit the script registers and the reader profile stores, so the selected reader resolves to
// the scripted unit.
constexpr platform::WinBioUnitId kUnit = 7;
// Added to kUnit in the script as the unit's database; the profile saved in the constructor names
// kDatabaseId.
constexpr WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// Enrolled on kUnit under kDatabase as "right-thumb"; it is the unit's only template.
constexpr WinBioGuid kKnownTemplate{
    0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x7d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
// Used as the member reference of every scan built by queued_scan.
const std::string kKnownReference = "wbf-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";

// A staff session with attendance:write in kBranch only; the id can be overridden when a test
// needs the workspace to answer with a different session.
json session_json(std::string session_id = "11111111-1111-4111-8111-111111111111") {
    return test::session_json({.session_id = std::move(session_id),
                               .actor = kStaff.to_string(),
                               .role = "staff",
                               .permissions = {"attendance:write"},
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// What the scanner access route answers: kDevice paired, in hardware mode, in kBranch, matching
// the saved profile.
json access_answer() {
    return {{"id", kDevice.to_string()},
            {"branchId", kBranch.to_string()},
            {"state", "paired"},
            {"mode", "hardware"},
            {"label", "Front desk"}};
}

// The JSON argument text that desktop_identify is run with.
std::string args(std::string_view subject, std::string_view action) {
    return json{{"subjectType", subject}, {"action", action}}.dump();
}

// A signed-in staff account in the workspace window, a real protected folder, the biometric
// reader paired and selected, its unit holding one enrolled finger.
struct IdentifyFixture : test::SignedInDesktop {
    // Order matters here: the script is filled before clear_calls, the clock is set on drivers
    // before they are copied into the services, and f.use comes before the profile is saved
    // through f.desktop. EXPECT rather than ASSERT is used because googletest's fatal assertions
    // cannot be used in a constructor.
    IdentifyFixture()
        : SignedInDesktop(
              {.session = session_json(),
               .cancel_biometric = readers::wbf_cancel_port(platform::winbio_simulator())}) {
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabase);
        script.add_template(kUnit, kDatabase, kKnownTemplate, "right-thumb");
        // Drops the calls made while filling the script, so tests that inspect calls see only
        // those made by the command.
        script.clear_calls();

        drivers.clock = &f.clock;
        f.use(*this);
        f.services.reader_drivers = drivers;
        // Gives kDevice a reader key, so the identification path finds the reader already paired.
        register_reader_key(kOrg, kDevice);

        records::ReaderProfiles profiles;
        EXPECT_TRUE(readers::upsert_reader_profile(
            profiles, records::ReaderConfig{kDevice, kBranch, kUnit, kDatabaseId}));
        EXPECT_TRUE(readers::save_reader_profiles(*f.desktop, storage_session(), profiles));

        serve_access([](const RecordedRequest&) { return FakeReply::json(200, access_answer()); });
    }

    // Only the organization, actor and branch are filled; they must match session_json so the
    // queue and profiles saved here are the ones the command reads.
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
    // The nested result separates a failed load (EXPECT reports it) from a record that is absent;
    // both give an empty queue.
    std::vector<Pending> stored() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded =
            core::load_protected_record(*held, *credentials, core::pending_queue_key(kOrg, kStaff),
                                        &records::read_pending_queue_text);
        EXPECT_TRUE(loaded);
        return loaded && *loaded ? **loaded : std::vector<Pending>{};
    }

    // Registered as a protected route, so requests are expected to carry the signed-in session.
    void serve_access(std::function<FakeReply(const RecordedRequest&)> handler) {
        workspace.protected_route("GET", core::scanner_attendance_access_path(kDevice),
                                  std::move(handler));
    }
    // Every upload gets `answer(event, claims)`; the queue as stored at that moment is kept.
    void serve_uploads(std::function<FakeReply(const json&)> answer) {
        workspace.serve_uploads(kOrg, kDevice,
                                [this, answer](const RecordedRequest& r, const UploadClaims&) {
                                    // queued_during_upload is written inside the upload handler
                                    // and read by the test afterwards; the mutex guards it.
                                    std::lock_guard lock(mutex);
                                    queued_during_upload = stored();
                                    return answer(json::parse(r.body));
                                });
    }
    // Counts every request to the events path, answered or not.
    std::size_t uploads() const {
        return workspace.requests_to(core::scanner_events_path(kOrg, kDevice)).size();
    }

    // Goes through the command table by name, so argument parsing is exercised exactly as for a
    // real call.
    std::string run(const std::string& arguments) {
        return f.run_through_table("desktop_identify", arguments);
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
    readers::ReaderDrivers drivers{.winbio = &platform::winbio_simulator()};
    test::CommandFixture f;

    std::mutex mutex;
    std::optional<std::vector<Pending>> queued_during_upload;
};

// Echoes the uploaded event's eventId, so the command can match the receipt to the event it sent.
json recorded_receipt(const json& event) {
    return {{"eventId", event["eventId"]},
            {"status", "recorded"},
            {"attendanceId", "9a1f0000-0000-4000-8000-000000000001"}};
}

}  // namespace
}  // namespace bv::commands
