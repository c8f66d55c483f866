/*
 * Runs the reader device commands (listing, detection, enrollment and enrollment removal) through
 * the command table against a signed-in desktop whose workspace, biometric framework, device
 * inventory and SecuGen reader are all scripted. Each test builds a fresh Bench, may save reader
 * profiles and serve a scanner record, then runs one command and compares its answer string, an
 * "ok:" or "error:" prefix plus payload, with the expected one. Hooks on the numbered session
 * requests and on the framework's close step move the workspace generation or swap the session at
 * chosen points, which pins down the order of the checks before, during and after each job. Side
 * effects are read back through framework call names, template counts, inventory call counts and
 * recorded workspace requests.
 */
#include "commands/reader_device_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/device_inventory_script.hpp"
#include "peers/device_inventory_simulator.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/secugen_standin.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "peers/winbio_script.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/wbf.hpp"
#include "records/reader_profiles.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;
using platform::WinBioGuid;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;
namespace winbio = platform::winbio_sim;

// Dereferences the parse result unchecked, so it is only given literals that parse as UUIDs.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kSecugenDevice = id("5a1d7c3e-9b2f-4c8a-8d6e-1f0a2b3c4d5e");
const Uuid kUnsavedDevice = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
// Spells the same hex digits as kDatabaseGuid below, the database the Bench script adds to the
// unit.
const Uuid kDatabase = id("00112233-4455-6677-8899-aabbccddeeff");
constexpr platform::WinBioUnitId kUnit = 7;
constexpr WinBioGuid kDatabaseGuid{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
constexpr WinBioGuid kKnownTemplate{
    0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x7d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
// The reference of the template the Bench enrolls, written as the "wbf-" prefix and the 32 hex
// digits of kKnownTemplate in field order; removing it drops the template count from 1 to 0.
const std::string kKnownReference = "wbf-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";

// Builds an expected failure answer: the "error:" prefix followed by the user-facing sentence.
std::string error(std::string_view sentence) {
    return "error:" + std::string(sentence);
}

const std::string kOk = "ok:null";
const std::string kGenerationMoved =
    error("You signed out or changed the workspace. Start this action again.");
const std::string kSessionChanged =
    error("The signed-in workspace or permissions changed. Start this action again.");
const std::string kNotOwner = error("Only the gym owner can configure an attendance reader.");
const std::string kNotActive =
    error("Choose an active hardware reader belonging to this gym and branch.");
const std::string kNoSelection =
    error("Ask the gym owner to select a configured attendance reader.");
const std::string kChooseFinger = error("Choose which finger to enroll.");
const std::string kDetectionCancelled =
    error("Reader detection was cancelled. Check again when ready.");

// Defaults to an owner session with one branch (kBranch) in kOrg; tests pass "staff" to check the
// owner-only refusal.
json session_json(std::string role = "owner",
                  std::string session_id = "11111111-1111-4111-8111-111111111111") {
    return test::session_json({.session_id = std::move(session_id),
                               .role = std::move(role),
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// A changed workspace: another session of the same owner.
json other_session() {
    return session_json("owner", "33333333-3333-4333-8333-333333333333");
}

// A scanner record that passes every check by default: paired, hardware mode, lower-case id and
// branch matching the saved profile.
json scanner_record(const Uuid& device, std::string state = "paired",
                    std::string mode = "hardware") {
    return {{"id", device.to_string()},  {"branchId", kBranch.to_string()},
            {"state", std::move(state)}, {"mode", std::move(mode)},
            {"kind", "fingerprint"},     {"label", "Front desk"}};
}

// A signed-in owner in the workspace window, a real protected folder, the scripted framework
// with one private-pool unit holding one enrolled finger, and a stand-in SecuGen reader at USB
// index 0. Each session request (in order: the first check, then any re-check) answers what
// `session_answer` gives for its number, and `on_session` runs before it answers.
struct Bench : test::SignedInDesktop {
    Bench()
        : SignedInDesktop(
              {.session = session_json(),
               .cancel_biometric = readers::wbf_cancel_port(platform::winbio_simulator())}) {
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabaseGuid);
        script.add_template(kUnit, kDatabaseGuid, kKnownTemplate, "right-thumb");
        // Clears the setup calls so that call_names() only shows calls made by the command under
        // test.
        script.clear_calls();
        standin.attach(0, test::StandInReader{.device_id = 0, .serial = "H58200012345"});

        // Every session request bumps session_calls first, so request 1 is the check before the
        // job and 2 onward are re-checks; on_session can then move the generation or other state
        // before the answer is built.
        workspace.protected_route("GET", std::string(core::kWorkspaceSessionPath),
                                  [this](const RecordedRequest&) {
                                      const int n = ++session_calls;
                                      if (on_session)
                                          on_session(n);
                                      return FakeReply::json(200, session_answer(n));
                                  });
        // Wires the fixture to this desktop and points the drivers' clock and the detection
        // inventory at the scripted ones, so nothing reaches real hardware.
        f.use(*this);
        f.services.reader_drivers.clock = &f.clock;
        f.services.detection_inventory = &platform::device_inventory_simulator();
    }

    // Saves one framework reader (kDevice on kUnit) and one SecuGen reader (kSecugenDevice at USB
    // index 0 with the serial attached above), with kDevice selected unless a test passes another
    // choice or nullopt.
    void save_readers(std::optional<Uuid> selected = kDevice) {
        records::ReaderProfiles profiles;
        profiles.readers = {records::ReaderConfig{kDevice, kBranch, kUnit, kDatabase},
                            records::SecugenSetup{kSecugenDevice, kBranch, 0, "H58200012345"}};
        profiles.selected = selected;
        profiles.labels = {{kDevice, "Front desk"}, {kSecugenDevice, "Back door"}};
        records::Session s;
        s.organization.id = kOrg;
        ASSERT_TRUE(readers::save_reader_profiles(*f.desktop, s, profiles));
    }
    // The route answers the same record for every request; record_requests counts how many were
    // made.
    void serve_record(const Uuid& device, json record) {
        workspace.protected_route("GET", core::scanner_record_path(device),
                                  [record = std::move(record)](const RecordedRequest&) {
                                      return FakeReply::json(200, record);
                                  });
    }
    std::size_t record_requests(const Uuid& device) const {
        return workspace.requests_to(core::scanner_record_path(device)).size();
    }
    std::size_t templates() { return script.templates(kUnit, kDatabaseGuid).size(); }
    // Moving the workspace generation is how these tests stage a cancel or sign-out without
    // changing the session answer.
    void advance_generation() { f.desktop->workspace_generation->fetch_add(1); }

    // Through the table, so the frame claims the slot and keeps the generation as the program's.
    std::string run(std::string_view name, const std::string& args = "{}") {
        return f.run_through_table(name, args);
    }

    test::WinBioScript script;
    test::DeviceInventoryScript inventory;
    test::SecugenStandIn standin;
    test::CommandFixture f;
    // Atomic because the session route may be answered off the test thread; tests reset it to 0
    // between runs on one Bench.
    std::atomic<int> session_calls{0};
    // Answers the default owner session for every request number unless a test replaces it.
    std::function<json(int)> session_answer = [](int) { return session_json(); };
    std::function<void(int)> on_session;
};

std::string enroll_args(int finger) {
    return json{{"finger", finger}}.dump();
}

std::string remove_args(const Uuid& device, const std::string& reference) {
    return json{{"deviceId", device.to_string()}, {"reference", reference}}.dump();
}

// =============================================================================================
// Listing and detection.

TEST(ReaderListing, ListsTheUnitsThenTheSecugenReaders) {
    Bench b;
    const std::string listed = b.run("desktop_readers");
    // rfind at position 0 checks the prefix; substr(3) then strips "ok:" to leave the JSON
    // payload.
    ASSERT_EQ(listed.rfind("ok:", 0), 0u) << listed;
    const json readers = json::parse(listed.substr(3));
    ASSERT_EQ(readers.size(), 2u) << listed;
    // Framework units come first, then the SecuGen readers, each tagged with its adapter name.
    EXPECT_EQ(readers[0]["id"], kUnit);
    EXPECT_EQ(readers[0]["adapter"], "windows-wbf-private");
    EXPECT_EQ(readers[1]["description"], "USB index 0");
    EXPECT_EQ(readers[1]["adapter"], "secugen-fdx");
}

TEST(ReaderListing, ACancelChangesNothingButASessionChangeDropsTheList) {
    Bench b;
    // A cancel (the generation moving) while the listing runs: it still answers.
    b.on_session = [&](int n) {
        if (n == 2)
            b.advance_generation();
    };
    // The listing answers "ok:" with an array even though the generation moved during its
    // re-check.
    EXPECT_EQ(b.run("desktop_readers").rfind("ok:[", 0), 0u);

    // Reset so the next run numbers its session requests from 1 again.
    b.session_calls = 0;
    b.on_session = nullptr;
    // First check sees the owner session, the re-check sees another one, so the listing is
    // dropped.
    b.session_answer = [](int n) { return n == 1 ? session_json() : other_session(); };
    EXPECT_EQ(b.run("desktop_readers"), kSessionChanged);
}

TEST(ReaderDetection, AnswersTheReport) {
    Bench b;
    b.inventory.service_running();
    const std::string detected = b.run("desktop_detect_readers");
    ASSERT_EQ(detected.rfind("ok:", 0), 0u) << detected;
    const json report = json::parse(detected.substr(3));
    EXPECT_EQ(report["version"], 1);
    EXPECT_EQ(report["platform"], "windows");
    EXPECT_EQ(report["readers"].size(), 2u) << detected;
}

TEST(ReaderDetection, CancelBeforeDuringAndAfterTheJob) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string expected;
        // Recorded through GetClassDevs calls on the scripted inventory.
        bool walked;  // the device inventory was asked
    };
    const Case cases[] = {
        // Between the claim and the job: the check before the job refuses; no device touched.
        {"before",
         [](Bench& b) {
             b.on_session = [&b](int n) {
                 if (n == 1)
                     b.advance_generation();
             };
         },
         kGenerationMoved, false},
        {"during",
         [](Bench& b) {
             b.inventory.add_device(test::make_device(u"Vendor"));
             // Moves the generation when the inventory reaches device 0, so the job itself notices
             // and answers the detection-cancelled sentence.
             b.inventory.on_device(0, [&b] { b.advance_generation(); });
         },
         kDetectionCancelled, true},
        // After the job's last comparison: the generation check after the session check.
        {"after",
         [](Bench& b) {
             b.on_session = [&b](int n) {
                 if (n == 2)
                     b.advance_generation();
             };
         },
         kGenerationMoved, true},
        // Both after-job checks fail: the session check comes first.
        {"both after",
         [](Bench& b) {
             b.on_session = [&b](int n) {
                 if (n == 2)
                     b.advance_generation();
             };
             b.session_answer = [](int n) { return n == 1 ? session_json() : other_session(); };
         },
         kSessionChanged, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Bench per case keeps counters, hooks and scripted devices from leaking between
        // cases.
        Bench b;
        b.inventory.service_running();
        c.arrange(b);
        EXPECT_EQ(b.run("desktop_detect_readers"), c.expected);
        // The before case must not reach the inventory at all; the others walk it.
        EXPECT_EQ(b.inventory.count("GetClassDevs") > 0, c.walked);
    }
}

TEST(ReaderDeviceCommands, ANonOwnerIsRefusedBeforeAnyJob) {
    const std::pair<const char*, std::string> commands[] = {
        {"desktop_readers", "{}"},
        {"desktop_detect_readers", "{}"},
        {"desktop_enroll", enroll_args(1)},
        // Even with an invalid reference.
        {"desktop_remove_enrollment", remove_args(kDevice, "not valid")},
    };
    for (const auto& [name, args] : commands) {
        SCOPED_TRACE(name);
        Bench b;
        b.save_readers();
        b.serve_record(kDevice, scanner_record(kDevice));
        // Every session request answers the staff role, so the first check already refuses.
        b.session_answer = [](int) { return session_json("staff"); };
        EXPECT_EQ(b.run(name, args), kNotOwner);
        // Nothing is touched on any device, inventory or reader, and no scanner record is fetched.
        EXPECT_TRUE(b.script.call_names().empty());
        EXPECT_EQ(b.inventory.count("GetClassDevs"), 0u);
        EXPECT_TRUE(b.standin.log().empty());
        EXPECT_EQ(b.record_requests(kDevice), 0u);
    }
}

// =============================================================================================
// Enrollment.

TEST(EnrollCommand, ChecksInOrder) {
    struct Case {
        const char* name;
        std::optional<Uuid> selected;
        json record;
        int finger;
        std::string expected;
        std::size_t record_requests;
    };
    const Case cases[] = {
        {"no selection", std::nullopt, scanner_record(kDevice), 1, kNoSelection, 0},
        {"revoked", kDevice, scanner_record(kDevice, "revoked"), 1, kNotActive, 1},
        {"simulation", kDevice, scanner_record(kDevice, "paired", "simulation"), 1, kNotActive, 1},
        {"still pairing", kDevice, scanner_record(kDevice, "pairing"), 1,
         error(kPairBeforeEnrollingSentence), 1},
        {"state missing", kDevice,
         [] {
             json r = scanner_record(kDevice);
             r.erase("state");
             return r;
         }(),
         1, error(kPairBeforeEnrollingSentence), 1},
        // The finger is the job's: its sentence means every check before passed.
        {"finger 0", kDevice, scanner_record(kDevice), 0, kChooseFinger, 1},
        {"finger 11", kDevice, scanner_record(kDevice), 11, kChooseFinger, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.save_readers(c.selected);
        b.serve_record(kDevice, c.record);
        EXPECT_EQ(b.run("desktop_enroll", enroll_args(c.finger)), c.expected);
        // Only the missing selection answers before the scanner record is fetched.
        EXPECT_EQ(b.record_requests(kDevice), c.record_requests);
        // No case reaches the framework, and the one template from Bench remains.
        EXPECT_TRUE(b.script.call_names().empty());
        EXPECT_EQ(b.templates(), 1u);
    }
}

TEST(EnrollCommand, EnrollsOnTheSelectedReader) {
    Bench b;
    b.save_readers();
    b.serve_record(kDevice, scanner_record(kDevice));
    // Queues a capture of a finger other than the enrolled right-thumb, which is why the answer
    // reports no duplicate enrollment.
    b.script.touch(winbio::Touch{.finger = "left-index"});
    const std::string enrolled = b.run("desktop_enroll", enroll_args(3));
    ASSERT_EQ(enrolled.rfind("ok:{\"reference\":\"wbf-", 0), 0u) << enrolled;
    EXPECT_NE(enrolled.find("\"duplicateEnrollment\":false"), std::string::npos);
    EXPECT_EQ(b.templates(), 2u);
}

TEST(EnrollCommand, ASignOutDuringTheCaptureWritesNothing) {
    Bench b;
    b.save_readers();
    b.serve_record(kDevice, scanner_record(kDevice));
    b.script.touch(winbio::Touch{.finger = "left-index"});
    // The re-check before the commit sees another session.
    b.session_answer = [](int n) { return n == 1 ? session_json() : other_session(); };
    EXPECT_EQ(b.run("desktop_enroll", enroll_args(3)), kSessionChanged);
    EXPECT_EQ(b.templates(), 1u);
}

TEST(EnrollCommand, AFailureAfterTheWriteIsReportedAndTheTemplateStays) {
    struct Case {
        const char* name;
        bool change_session;
        std::string expected;
    };
    // The generation moves after the commit; with the session changed too, the generation check
    // comes first.
    const Case cases[] = {{"generation", false, kGenerationMoved},
                          {"generation and session", true, kGenerationMoved}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.save_readers();
        b.serve_record(kDevice, scanner_record(kDevice));
        b.script.touch(winbio::Touch{.finger = "left-index"});
        // The close hook fires when the framework session closes, after the template is committed,
        // so the generation moves only after the write.
        b.script.edit([&b](winbio::State& s) { s.close_hook = [&b] { b.advance_generation(); }; });
        if (c.change_session)
            b.session_answer = [](int n) { return n <= 2 ? session_json() : other_session(); };
        EXPECT_EQ(b.run("desktop_enroll", enroll_args(3)), c.expected);
        // The committed template stays even though the command answers an error.
        EXPECT_EQ(b.templates(), 2u);
    }
}

// =============================================================================================
// Removal.

TEST(RemoveEnrollmentCommand, TheReferenceIsCheckedBeforeAnyProfileOrRequest) {
    // 64 characters is the longest reference accepted; the 65-character case is refused.
    const std::string at_limit(64, 'a');
    struct Case {
        std::string reference;
        std::string expected;
    };
    // Empty, too long, containing a dot, a space or non-ASCII bytes are all refused as invalid
    // references.
    const Case cases[] = {
        {"", error(kInvalidReferenceSentence)},
        {std::string(65, 'a'), error(kInvalidReferenceSentence)},
        {"wbf-0a1b.2c", error(kInvalidReferenceSentence)},
        {"wbf 0a1b", error(kInvalidReferenceSentence)},
        {"wbf-\xc3\xa9", error(kInvalidReferenceSentence)},
        // Valid for the command; the biometric job wants its own prefix.
        {at_limit, error("Choose a private-pool fingerprint enrollment.")},
        {"secugen-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d",
         error("Choose a private-pool fingerprint enrollment.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        Bench b;
        b.save_readers();
        b.serve_record(kDevice, scanner_record(kDevice));
        // The device is not saved: only the reference check can answer before the profile load.
        const bool valid = c.expected != error(kInvalidReferenceSentence);
        EXPECT_EQ(b.run("desktop_remove_enrollment",
                        remove_args(valid ? kDevice : kUnsavedDevice, c.reference)),
                  c.expected);
        // A reference that passes the command's check reaches exactly one scanner record fetch; an
        // invalid one reaches none.
        EXPECT_EQ(b.record_requests(kDevice) + b.record_requests(kUnsavedDevice), valid ? 1u : 0u);
    }
}

TEST(RemoveEnrollmentCommand, TheScannerRecordMustBeThisHardwareReader) {
    const std::string kNotHardware = error(kNotHardwareEnrollmentSentence);
    // Passing null removes the key; any other value replaces it.
    auto with = [](std::string key, json value) {
        json r = scanner_record(kDevice);
        if (value.is_null())
            r.erase(key);
        else
            r[key] = std::move(value);
        return r;
    };
    struct Case {
        const char* name;
        json record;
        std::string expected;
    };
    // A revoked or pairing record is still removable if it is hardware; mode, id and branch are
    // compared exactly, case included.
    const Case cases[] = {
        {"revoked hardware", scanner_record(kDevice, "revoked"), kOk},
        {"pairing hardware", scanner_record(kDevice, "pairing"), kOk},
        {"simulation", scanner_record(kDevice, "paired", "simulation"), kNotHardware},
        {"another mode", scanner_record(kDevice, "paired", "Hardware"), kNotHardware},
        {"mode missing", with("mode", nullptr), kNotHardware},
        {"mode not text", with("mode", 1), kNotHardware},
        {"another device", with("id", kSecugenDevice.to_string()), kNotHardware},
        {"upper-case id", with("id", "0E5F1C2A-3B4D-4E6F-8A9B-0C1D2E3F4A5B"), kNotHardware},
        {"upper-case branch", with("branchId", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"),
         kNotHardware},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        b.save_readers(kSecugenDevice);  // removal works on a saved reader that is not selected
        b.serve_record(kDevice, c.record);
        EXPECT_EQ(b.run("desktop_remove_enrollment", remove_args(kDevice, kKnownReference)),
                  c.expected);
        // Each ok case deletes the known template; each refusal leaves it.
        EXPECT_EQ(b.templates(), c.expected == kOk ? 0u : 1u);
        const auto requests = b.workspace.requests_to(core::scanner_record_path(kDevice));
        // Exactly one record request is made, with no Authorization header and an empty body.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].header("Authorization"));
        EXPECT_TRUE(requests[0].body.empty());
    }
}

TEST(RemoveEnrollmentCommand, AnUnsavedReaderOrTheWrongKindOfReference) {
    Bench b;
    b.save_readers();
    // The SecuGen device has a paired hardware record, so the refusal below comes from the saved
    // profile's kind, not from the record.
    b.serve_record(kSecugenDevice, scanner_record(kSecugenDevice));
    EXPECT_EQ(b.run("desktop_remove_enrollment", remove_args(kUnsavedDevice, kKnownReference)),
              error("This reader is not configured on this computer."));
    // An unsaved reader is refused before any scanner record request.
    EXPECT_EQ(b.record_requests(kUnsavedDevice), 0u);
    EXPECT_EQ(b.run("desktop_remove_enrollment", remove_args(kSecugenDevice, kKnownReference)),
              error("This enrollment is not saved on this computer."));
}

TEST(RemoveEnrollmentCommand, AGenerationBumpAfterTheDeletionIsReported) {
    Bench b;
    b.save_readers();
    b.serve_record(kDevice, scanner_record(kDevice));
    // The generation moves when the framework closes, after the template is deleted.
    b.script.edit([&b](winbio::State& s) { s.close_hook = [&b] { b.advance_generation(); }; });
    EXPECT_EQ(b.run("desktop_remove_enrollment", remove_args(kDevice, kKnownReference)),
              kGenerationMoved);
    // The deletion stays even though the command answers the generation sentence.
    EXPECT_EQ(b.templates(), 0u);
}

}  // namespace
}  // namespace bv::commands
