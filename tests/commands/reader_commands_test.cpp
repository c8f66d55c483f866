/*
 * Tests the desktop reader commands: pairing through either the WBF or the SecuGen command,
 * selecting a saved reader, and removing one. Each test builds a ReaderFixture (a signed-in owner,
 * a fake workspace, a credential store and one attached SecuGen reader), runs a command by name
 * with JSON arguments, and checks the returned "ok:"/"error:" text. It also checks the
 * scanner-record GETs and pairing POSTs the fake workspace recorded, whether a reader key exists
 * in the credential store, and the reader profile list saved to the protected folder. variants()
 * lets one pairing test body run against both pairing commands.
 */
#include "commands/reader_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/secugen_standin.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "records/reader_profiles.hpp"
#include "util/base64.hpp"

namespace bv::commands {
namespace {

using nlohmann::json;
using records::ReaderConfig;
using records::ReaderProfiles;
using records::SecugenSetup;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;

// The parsed value is dereferenced without a check, so every literal here has to be a well-formed
// UUID.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kOwner = id("22222222-2222-4222-8222-222222222222");
// kDevice is the reader that is paired, kOtherDevice and kThirdDevice fill saved lists, and
// kForeignBranch is a branch the session does not grant.
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kOtherDevice = id("5a1d7c3e-9b2f-4c8a-8d6e-1f0a2b3c4d5e");
const Uuid kThirdDevice = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
const Uuid kForeignBranch = id("9f3c2b1a-0e4d-4c5b-8a69-7d8e9fa0b1c2");
const Uuid kDatabase = id("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
const std::string kSessionId = "11111111-1111-4111-8111-111111111111";
// The surrounding spaces are deliberate: the pairing POST must carry the code untrimmed, and the
// workspace accepts only this exact text.
const std::string kCode = "  PAIR-CODE-7  ";
// The serial of the reader attached at index 0; a successful SecuGen pairing saves it as the
// expected serial even when none was given.
const std::string kReaderSerial = "H58200012345";

// Every refused command answers with its sentence after this prefix.
std::string error(std::string_view sentence) {
    return "error:" + std::string(sentence);
}

// The answer of a command that succeeds with no value.
const std::string kOk = "ok:null";
const std::string kGenerationMoved =
    error("You signed out or changed the workspace. Start this action again.");
const std::string kSessionChanged =
    error("The signed-in workspace or permissions changed. Start this action again.");
const std::string kNotActive =
    error("Choose an active hardware reader belonging to this gym and branch.");
const std::string kPairFirst = error("Pair this desktop with the attendance reader first.");
const std::string kNotConfigured = error("This reader is not configured on this computer.");
const std::string kBranchRefused =
    error("Your staff account does not have access to this reader's branch.");

// Owner by default; tests pass "staff" or "manager" to make the workspace report a different role.
json session_json(std::string role = "owner") {
    return test::session_json({.session_id = kSessionId,
                               .actor = kOwner.to_string(),
                               .role = std::move(role),
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// The workspace's record of a scanner of kBranch, waiting to be paired.
json scanner_record(const Uuid& device, std::string state = "pairing") {
    return {{"id", device.to_string()},  {"branchId", kBranch.to_string()},
            {"state", std::move(state)}, {"mode", "hardware"},
            {"kind", "fingerprint"},     {"label", "Front desk"}};
}

// Unit 3 is the default unit the Variant comments refer to.
ReaderConfig wbf_config(const Uuid& device, std::uint32_t unit = 3) {
    return ReaderConfig{device, kBranch, unit, kDatabase};
}

SecugenSetup secugen_setup(const Uuid& device, std::uint32_t index = 0,
                           std::optional<std::string> serial = std::nullopt) {
    return SecugenSetup{device, kBranch, index, std::move(serial)};
}

// pairingCode defaults to kCode with its spaces intact.
std::string pair_reader_args(const ReaderConfig& c, const std::string& code = kCode) {
    return json{{"config",
                 {{"deviceId", c.device_id.to_string()},
                  {"branchId", c.branch_id.to_string()},
                  {"unitId", c.unit_id},
                  {"databaseId", c.database_id.to_string()}}},
                {"pairingCode", code}}
        .dump();
}

// expectedSerial is written only when the setup has one, so the default arguments exercise pairing
// without an expected serial.
std::string pair_secugen_args(const SecugenSetup& s, const std::string& code = kCode) {
    json config = {{"deviceId", s.device_id.to_string()},
                   {"branchId", s.branch_id.to_string()},
                   {"deviceIndex", s.device_index}};
    if (s.expected_serial)
        config["expectedSerial"] = *s.expected_serial;
    return json{{"config", config}, {"pairingCode", code}}.dump();
}

// The same arguments with the setup moved to `branch`.
std::string in_branch(const std::string& args, const Uuid& branch) {
    json changed = json::parse(args);
    changed["config"]["branchId"] = branch.to_string();
    return changed.dump();
}

// The same arguments with an expected serial (ignored by the biometric setup's reader).
std::string with_serial(const std::string& args, const std::string& serial) {
    json changed = json::parse(args);
    changed["config"]["expectedSerial"] = serial;
    return changed.dump();
}

std::string device_args(const Uuid& device) {
    return json{{"deviceId", device.to_string()}}.dump();
}

// A signed-in owner in the workspace window, a real protected folder, an empty credential store
// and the stand-in SecuGen runtime with one reader at index 0.
struct ReaderFixture : test::SignedInDesktop {
    // The reader at index 0 is what a SecuGen setup with the default index opens and reads
    // kReaderSerial from.
    ReaderFixture() : SignedInDesktop({.session = session_json()}) {
        f.use(*this);
        standin.attach(0, test::StandInReader{.device_id = 0, .serial = kReaderSerial});
    }

    // Organization and actor must match session_json, or stored() would read a different list from
    // the one the commands saved.
    records::Session storage_session() const {
        records::Session s;
        s.organization.id = kOrg;
        s.actor.id = kOwner;
        return s;
    }
    void store(const ReaderProfiles& profiles) {
        ASSERT_TRUE(readers::save_reader_profiles(*f.desktop, storage_session(), profiles));
    }
    // A load failure is reported and yields an empty list, so the comparison that follows fails as
    // well.
    ReaderProfiles stored() {
        auto loaded = readers::load_reader_profiles(*f.desktop, storage_session());
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : ReaderProfiles{};
    }

    // The scanner record the workspace answers for `device` (a handler may change it per call).
    void serve_record(const Uuid& device, json record) {
        workspace.protected_route("GET", core::scanner_record_path(device),
                                  [record = std::move(record)](const RecordedRequest&) {
                                      return FakeReply::json(200, record);
                                  });
    }
    void serve_record(const Uuid& device, std::function<FakeReply(const RecordedRequest&)> h) {
        workspace.protected_route("GET", core::scanner_record_path(device), std::move(h));
    }

    // Reads the raw secret under the reader key account; nullopt means no key was ever made.
    std::optional<std::string> key_of(const Uuid& device) const {
        return credentials->secret(core::reader_key_account(kOrg, device));
    }
    void make_key(const Uuid& device) {
        ASSERT_TRUE(core::load_reader_key(*credentials, kOrg, device, true));
    }
    std::size_t record_requests(const Uuid& device) const {
        return workspace.requests_to(core::scanner_record_path(device)).size();
    }
    // Only the pairing POSTs for `device`, which show whether the run reached the workspace
    // pairing step.
    std::vector<RecordedRequest> pair_requests(const Uuid& device) const {
        return workspace.requests_to(core::scanner_pair_path(kOrg, device));
    }

    std::string run(std::string_view name, const std::string& args) {
        return f.run_through_table(name, args);
    }

    test::SecugenStandIn standin;
    test::CommandFixture f;
};

// A list with two saved readers of kBranch, the second selected and both labelled.
ReaderProfiles two_saved_readers() {
    ReaderProfiles profiles;
    profiles.readers = {wbf_config(kDevice, 3), secugen_setup(kOtherDevice, 1, "SER-1")};
    profiles.selected = kOtherDevice;
    profiles.labels = {{kDevice, "Front desk"}, {kOtherDevice, "Back door"}};
    return profiles;
}

// =============================================================================================
// Pairing: what tells the two commands apart in these tests.

struct Variant {
    std::string name;
    std::string args;  // a valid setup for kDevice, at the reader index 0 / unit 3
    // A setup each command refuses: WBF unit 0, or SecuGen index 10.
    std::string bad_setup_args;
    std::string foreign_branch_args;
    std::string setup_sentence;
    std::string kind_sentence;
    // For SecuGen the saved setup carries kReaderSerial although the arguments gave no serial: the
    // serial read from the reader is what is stored.
    records::ReaderProfile saved;  // the profile a successful run saves
};

std::vector<Variant> variants() {
    // The foreign setups are copies of the valid ones with only the branch changed, so only the
    // branch check can refuse them.
    ReaderConfig foreign_wbf = wbf_config(kDevice);
    foreign_wbf.branch_id = kForeignBranch;
    SecugenSetup foreign_secugen = secugen_setup(kDevice);
    foreign_secugen.branch_id = kForeignBranch;
    return {
        {"desktop_pair_reader", pair_reader_args(wbf_config(kDevice)),
         pair_reader_args(wbf_config(kDevice, 0)), pair_reader_args(foreign_wbf),
         error("Choose a reader and its vendor-provisioned private-pool database."),
         error(kWbfKindSentence), wbf_config(kDevice)},
        {"desktop_pair_secugen", pair_secugen_args(secugen_setup(kDevice)),
         pair_secugen_args(secugen_setup(kDevice, 10)), pair_secugen_args(foreign_secugen),
         error("Choose a SecuGen USB reader and its gym branch."), error(kSecugenKindSentence),
         secugen_setup(kDevice, 0, kReaderSerial)},
    };
}

TEST(PairReaderCommands, PairSaveAndSelectWithTheWorkspaceLabel) {
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        ReaderFixture x;
        x.serve_record(kDevice, scanner_record(kDevice));
        // The pairing route accepts only kCode for kDevice.
        x.workspace.serve_pairing(kOrg, kDevice, kCode);

        EXPECT_EQ(x.run(v.name, v.args), kOk);

        // Exactly one pairing POST: the command does not retry.
        const auto posts = x.pair_requests(kDevice);
        ASSERT_EQ(posts.size(), 1u);
        // The code as typed, the key as base64 SPKI DER, and no cookie on the pairing call.
        const json body = json::parse(posts[0].body);
        EXPECT_EQ(body["pairingCode"], kCode);
        const std::string public_key = body["publicKey"];
        // A fixed length for the key's encoding, so a key of another form or size fails here.
        EXPECT_EQ(public_key.size(), 60u);
        // Reading the stored key without creating one proves the key sent is the key kept.
        auto key = core::load_reader_key(*x.credentials, kOrg, kDevice, false);
        ASSERT_TRUE(key);
        EXPECT_EQ(public_key, *core::encode_reader_public_key(*key));
        EXPECT_FALSE(posts[0].header("Cookie"));

        // One reader, selected, with the label the workspace record gave ("Front desk").
        ReaderProfiles expected;
        expected.readers = {v.saved};
        expected.selected = kDevice;
        expected.labels = {{kDevice, "Front desk"}};
        EXPECT_EQ(x.stored(), expected);
    }
}

// Each row fails at one step; everything before it ran, nothing after it did.
TEST(PairReaderCommands, StepsRunInOrderAndAFailureStopsThere) {
    // record_gets, key_made and posts show how far the run got: a record GET, then key creation,
    // then the pairing POST.
    struct Row {
        std::string name;
        std::function<void(ReaderFixture&)> arrange;
        std::function<std::string(const Variant&)> args;
        std::function<std::string(const Variant&)> answer;
        std::size_t record_gets;
        bool key_made;
        std::size_t posts;
    };
    const auto valid = [](const Variant& v) { return v.args; };
    const auto fixed = [](std::string sentence) {
        return [sentence](const Variant&) { return sentence; };
    };
    // arrange runs after the default route is registered in the loop, so a row's record is the one
    // the run sees.
    const auto record_with = [](std::string member, json value) {
        return [member, value](ReaderFixture& x) {
            json record = scanner_record(kDevice);
            record[member] = value;
            x.serve_record(kDevice, record);
        };
    };
    // The order the rows prove: owner role, then setup, then branch grant, all before any request;
    // then the record's branch, state, mode and kind; then whether the state can be paired; then
    // the key is made, the code checked, the POST sent and the session re-confirmed. For example,
    // "setup refused, branch not granted" gets the setup sentence, so the setup is checked before
    // the branch.
    const std::vector<Row> rows = {
        {"staff account",
         [](ReaderFixture& x) { x.workspace.serve_session(session_json("staff")); }, valid,
         fixed(error("Only the gym owner can configure an attendance reader.")), 0, false, 0},
        // The setup check comes after the owner check, at its own step.
        {"setup refused", [](ReaderFixture&) {}, [](const Variant& v) { return v.bad_setup_args; },
         [](const Variant& v) { return v.setup_sentence; }, 0, false, 0},
        {"staff account, setup refused",
         [](ReaderFixture& x) { x.workspace.serve_session(session_json("staff")); },
         [](const Variant& v) { return v.bad_setup_args; },
         fixed(error("Only the gym owner can configure an attendance reader.")), 0, false, 0},
        {"setup refused, branch not granted", [](ReaderFixture&) {},
         [](const Variant& v) { return in_branch(v.bad_setup_args, kForeignBranch); },
         [](const Variant& v) { return v.setup_sentence; }, 0, false, 0},
        {"branch not granted", [](ReaderFixture&) {},
         [](const Variant& v) { return v.foreign_branch_args; }, fixed(kBranchRefused), 0, false,
         0},
        {"record of another branch", record_with("branchId", kForeignBranch.to_string()), valid,
         fixed(kNotActive), 1, false, 0},
        {"revoked", record_with("state", "revoked"), valid, fixed(kNotActive), 1, false, 0},
        {"simulation", record_with("mode", "simulation"), valid, fixed(kNotActive), 1, false, 0},
        {"face reader", record_with("kind", "face"), valid,
         [](const Variant& v) { return v.kind_sentence; }, 1, false, 0},
        // The kind is checked before the SecuGen reader is opened.
        {"face reader, another SecuGen serial", record_with("kind", "face"),
         [](const Variant& v) { return with_serial(v.args, "OTHER-SERIAL"); },
         [](const Variant& v) { return v.kind_sentence; }, 1, false, 0},
        {"kind not a string", record_with("kind", 1), valid,
         [](const Variant& v) { return v.kind_sentence; }, 1, false, 0},
        {"multi-mode accepted", record_with("kind", "multi"), valid, fixed(kOk), 1, true, 1},
        {"state not pairable", record_with("state", "retired"), valid,
         fixed(error("This reader is not available for pairing.")), 1, false, 0},
        {"blank code", [](ReaderFixture&) {},
         [](const Variant& v) {
             json args = json::parse(v.args);
             args["pairingCode"] = " \t ";
             return args.dump();
         },
         fixed(error("Enter the unexpired pairing code from Reader connections.")), 1, true, 0},
        {"code refused by the workspace", [](ReaderFixture&) {},
         [](const Variant& v) {
             json args = json::parse(v.args);
             args["pairingCode"] = "PAIR-CODE-7";  // trimmed: not what the workspace issued
             return args.dump();
         },
         fixed(error("This scan could not be accepted. Check the reader's enrollment links and "
                     "attendance rules.")),
         1, true, 1},
        {"session changed after pairing",
         [](ReaderFixture& x) {
             x.workspace.route("POST", core::scanner_pair_path(kOrg, kDevice),
                               [&x](const RecordedRequest&) {
                                   x.workspace.serve_session(session_json("manager"));
                                   return FakeReply::json(200, json::object());
                               });
         },
         valid, fixed(kSessionChanged), 1, true, 1},
    };
    for (const Variant& v : variants()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(v.name + ": " + row.name);
            ReaderFixture x;
            x.serve_record(kDevice, scanner_record(kDevice));
            x.workspace.serve_pairing(kOrg, kDevice, kCode);
            row.arrange(x);
            // Only a row expecting kOk succeeds; every other row must leave the saved list empty.
            const bool succeeds = row.answer(v) == kOk;

            EXPECT_EQ(x.run(v.name, row.args(v)), row.answer(v));
            EXPECT_EQ(x.record_requests(kDevice), row.record_gets);
            EXPECT_EQ(x.key_of(kDevice).has_value(), row.key_made);
            EXPECT_EQ(x.pair_requests(kDevice).size(), row.posts);
            EXPECT_EQ(x.stored().readers.size(), succeeds ? 1u : 0u);
        }
    }
}

// An already paired scanner skips the code and the POST; it only needs a key already stored.
TEST(PairReaderCommands, PairedScannerNeedsOnlyTheStoredKey) {
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        ReaderFixture x;
        x.serve_record(kDevice, scanner_record(kDevice, "paired"));
        x.workspace.serve_pairing(kOrg, kDevice, kCode);

        // No key here: nothing is made for a scanner that is already paired.
        json args = json::parse(v.args);
        // An empty code would be refused for a scanner still in pairing; here it must not matter.
        args["pairingCode"] = "";
        EXPECT_EQ(x.run(v.name, args.dump()), kPairFirst);
        EXPECT_FALSE(x.key_of(kDevice));
        EXPECT_EQ(x.stored(), ReaderProfiles{});

        // With the key, the code is not looked at and nothing is sent.
        x.make_key(kDevice);
        const auto key = x.key_of(kDevice);
        EXPECT_EQ(x.run(v.name, args.dump()), kOk);
        EXPECT_TRUE(x.pair_requests(kDevice).empty());
        EXPECT_TRUE(x.key_of(kDevice) == key);
        EXPECT_EQ(x.stored().selected, kDevice);
    }
}

// The blank-code row made a key and stopped before the POST; the next run must post that same key
// rather than make a new one.
TEST(PairReaderCommands, AKeyMadeByARefusedAttemptIsReusedByTheNext) {
    ReaderFixture x;
    x.serve_record(kDevice, scanner_record(kDevice));
    x.workspace.serve_pairing(kOrg, kDevice, kCode);
    const Variant v = variants()[0];

    EXPECT_EQ(x.run(v.name, pair_reader_args(wbf_config(kDevice), "")),
              error("Enter the unexpired pairing code from Reader connections."));
    const auto first_key = x.key_of(kDevice);
    ASSERT_TRUE(first_key);

    EXPECT_EQ(x.run(v.name, v.args), kOk);
    EXPECT_TRUE(x.key_of(kDevice) == first_key);
}

// The label is checked only after the workspace pairing, so a bad label still leaves the POST and
// the key behind, while the saved list stays as it was.
TEST(PairReaderCommands, LabelIsCheckedAfterThePairingAndLeavesTheListAlone) {
    const std::string unavailable = error(kReaderNameUnavailableSentence);
    const std::string unverified = error("The registered reader name could not be verified.");
    struct Row {
        std::string name;
        std::optional<json> label;  // none: the member is absent
        std::string answer;
    };
    // Absent or not a string gives one sentence; a string that is blank (U+3000 counts as blank),
    // longer than 120 characters, or holds a C0 or C1 control gives the other. Exactly 120 passes,
    // and leading spaces and non-ASCII are saved untrimmed.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, unavailable},
        {"null", json(nullptr), unavailable},
        {"a number", json(7), unavailable},
        {"blank", json(" \u3000 "), unverified},
        {"121 characters", json(std::string(121, 'n')), unverified},
        {"a control character", json("Front\ndesk"), unverified},
        {"a C1 control", json("Front\u0085desk"), unverified},
        {"120 characters", json(std::string(120, 'n')), kOk},
        {"kept as sent", json("  Front desk \u00e9"), kOk},
    };
    for (const Variant& v : variants()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(v.name + ": " + row.name);
            ReaderFixture x;
            // A list that already holds another reader, so a refusal has to keep existing entries,
            // not merely save nothing.
            const ReaderProfiles before = {
                kThirdDevice, {wbf_config(kThirdDevice, 9)}, {{kThirdDevice, "Office"}}};
            x.store(before);
            json record = scanner_record(kDevice);
            if (row.label)
                record["label"] = *row.label;
            else
                record.erase("label");
            x.serve_record(kDevice, record);
            x.workspace.serve_pairing(kOrg, kDevice, kCode);

            EXPECT_EQ(x.run(v.name, v.args), row.answer);
            // The workspace pairing and the key stay whatever the label did.
            EXPECT_EQ(x.pair_requests(kDevice).size(), 1u);
            EXPECT_TRUE(x.key_of(kDevice));
            if (row.answer == kOk) {
                EXPECT_EQ(x.stored().labels.at(kDevice), row.label->get<std::string>());
            } else {
                EXPECT_EQ(x.stored(), before);
            }
        }
    }
}

TEST(PairReaderCommands, AGenerationMovedDuringTheRunSavesNothing) {
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.name);
        ReaderFixture x;
        // The generation moves during the record GET, yet the POST and the key still happen; only
        // the final save sees the change and refuses.
        x.serve_record(kDevice, [&x](const RecordedRequest&) {
            // A cancel or sign-out while the command runs.
            x.f.desktop->workspace_generation->fetch_add(1);
            return FakeReply::json(200, scanner_record(kDevice));
        });
        x.workspace.serve_pairing(kOrg, kDevice, kCode);

        EXPECT_EQ(x.run(v.name, v.args), kGenerationMoved);
        EXPECT_EQ(x.pair_requests(kDevice).size(), 1u);
        EXPECT_TRUE(x.key_of(kDevice));
        EXPECT_EQ(x.stored(), ReaderProfiles{});
    }
}

// The replaced reader keeps its position in the list, takes the new unit and the workspace's new
// label, and becomes selected; kOtherDevice's entry and label stay.
TEST(PairReaderCommands, PairingASavedReaderAgainReplacesItInPlace) {
    ReaderFixture x;
    x.store(two_saved_readers());
    json record = scanner_record(kDevice);
    record["label"] = "Main entrance";
    x.serve_record(kDevice, record);
    x.workspace.serve_pairing(kOrg, kDevice, kCode);

    EXPECT_EQ(x.run("desktop_pair_reader", pair_reader_args(wbf_config(kDevice, 4))), kOk);

    ReaderProfiles expected = two_saved_readers();
    expected.readers[0] = wbf_config(kDevice, 4);
    expected.selected = kDevice;
    expected.labels[kDevice] = "Main entrance";
    EXPECT_EQ(x.stored(), expected);
}

TEST(PairReaderCommands, ASecondIdForOneSavedReaderIsRefusedAfterThePairing) {
    struct Row {
        std::string name;
        std::string command;
        std::string args;  // for kThirdDevice
    };
    // The WBF row reuses kDevice's unit 3 and database; the SecuGen row reuses kOtherDevice's
    // index 1. Either is the same physical reader under a new id.
    const std::vector<Row> rows = {
        {"same unit and database", "desktop_pair_reader",
         pair_reader_args(wbf_config(kThirdDevice, 3))},
        {"same USB index", "desktop_pair_secugen",
         pair_secugen_args(secugen_setup(kThirdDevice, 1))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderFixture x;
        // A reader at index 1 with the saved serial, so the SecuGen serial check passes and the
        // duplicate check is what refuses.
        x.standin.attach(1, test::StandInReader{.device_id = 1, .serial = "SER-1"});
        x.store(two_saved_readers());
        x.serve_record(kThirdDevice, scanner_record(kThirdDevice));
        x.workspace.serve_pairing(kOrg, kThirdDevice, kCode);

        EXPECT_EQ(x.run(row.command, row.args),
                  error("This physical reader already has a saved configuration. Select it "
                        "instead of adding it twice."));
        // The duplicate is found only after the workspace pairing was sent.
        EXPECT_EQ(x.pair_requests(kThirdDevice).size(), 1u);
        EXPECT_EQ(x.stored(), two_saved_readers());
    }
}

TEST(PairReaderCommands, ArgumentsAreReadConfigFirstBeforeAnythingRuns) {
    ReaderFixture x;
    // unitId is not a SecuGen config member, and pairingCode is also missing; the error names
    // `config`, so config is read first.
    json undeclared = json::parse(pair_secugen_args(secugen_setup(kDevice)));
    undeclared["config"]["unitId"] = 3;
    undeclared.erase("pairingCode");
    const std::string config_refused = x.run("desktop_pair_secugen", undeclared.dump());
    // Only the prefix is fixed; the rest of the message comes from the JSON reader.
    EXPECT_EQ(
        config_refused.rfind("error:invalid args `config` for command `desktop_pair_secugen`: ", 0),
        0u)
        << config_refused;

    json no_code = json::parse(pair_reader_args(wbf_config(kDevice)));
    no_code.erase("pairingCode");
    EXPECT_EQ(x.run("desktop_pair_reader", no_code.dump()),
              error("invalid args `pairingCode` for command `desktop_pair_reader`: command "
                    "desktop_pair_reader missing required key pairingCode"));
    // Neither refusal reached the workspace or the reader.
    EXPECT_TRUE(x.workspace.requests().empty());
    EXPECT_TRUE(x.standin.log().empty());
}

TEST(PairSecugenCommand, ExpectedSerialThatDiffersEndsBeforeAnyKeyOrRequest) {
    ReaderFixture x;
    x.serve_record(kDevice, scanner_record(kDevice));
    x.workspace.serve_pairing(kOrg, kDevice, kCode);

    // The serial is compared before the key is made and before any POST.
    EXPECT_EQ(
        x.run("desktop_pair_secugen", pair_secugen_args(secugen_setup(kDevice, 0, "OTHER-SERIAL"))),
        error("A different SecuGen reader is connected. Ask the owner to review the saved "
              "reader."));
    EXPECT_FALSE(x.key_of(kDevice));
    EXPECT_TRUE(x.pair_requests(kDevice).empty());

    // The same serial given up front passes and is what is saved.
    EXPECT_EQ(
        x.run("desktop_pair_secugen", pair_secugen_args(secugen_setup(kDevice, 0, kReaderSerial))),
        kOk);
    // The saved setup carries the serial that was given and matched.
    EXPECT_EQ(x.stored().readers,
              (std::vector<records::ReaderProfile>{secugen_setup(kDevice, 0, kReaderSerial)}));
}

TEST(PairSecugenCommand, AVerificationJobThatCannotBeJoinedEndsTheCommand) {
    ReaderFixture x;
    x.serve_record(kDevice, scanner_record(kDevice));
    x.workspace.serve_pairing(kOrg, kDevice, kCode);
    std::shared_ptr<core::Window> caller = x.f.window;
    // Calls pair_secugen directly with a generation captured now, so a serial reader can be
    // substituted for the one the command table would use.
    Frame frame{x.f.services, caller, core::capture_workspace_generation(*x.f.desktop)};
    SecugenSetup seen;
    // Throws instead of returning, the way a verification job that cannot be joined ends.
    const SecugenSerialReader broken =
        [&seen](const SecugenSetup& setup) -> std::expected<std::string, std::string> {
        seen = setup;
        throw std::runtime_error("job dropped");
    };

    // The exception becomes this sentence instead of escaping the command.
    EXPECT_EQ(outcome(pair_secugen(frame, secugen_setup(kDevice, 0, "SG-1"), kCode, broken)),
              error(kSecugenVerifyInterruptedSentence));
    // The job had the setup as received.
    EXPECT_EQ(seen, secugen_setup(kDevice, 0, "SG-1"));
    // Verification comes before the key and the POST, so neither happened.
    EXPECT_FALSE(x.key_of(kDevice));
    EXPECT_TRUE(x.pair_requests(kDevice).empty());
}

// =============================================================================================
// Selection and removal.

TEST(SelectAndRemoveReader, AnUnknownIdIsRefusedWithoutARequest) {
    // kThirdDevice has a paired record and a key but is not in the saved list, so only the list
    // decides the refusal.
    for (const std::string command : {"desktop_select_reader", "desktop_remove_reader"}) {
        SCOPED_TRACE(command);
        ReaderFixture x;
        x.store(two_saved_readers());
        x.serve_record(kThirdDevice, scanner_record(kThirdDevice, "paired"));
        x.make_key(kThirdDevice);

        EXPECT_EQ(x.run(command, device_args(kThirdDevice)), kNotConfigured);
        EXPECT_EQ(x.record_requests(kThirdDevice), 0u);
        EXPECT_EQ(x.stored(), two_saved_readers());
    }
}

TEST(SelectReaderCommand, SelectsAPairedReaderWithItsKey) {
    ReaderFixture x;
    x.store(two_saved_readers());
    x.serve_record(kDevice, scanner_record(kDevice, "paired"));
    x.make_key(kDevice);
    // Counted to show that selecting writes nothing to the credential store.
    const int writes = x.credentials->writes();

    EXPECT_EQ(x.run("desktop_select_reader", device_args(kDevice)), kOk);
    ReaderProfiles expected = two_saved_readers();
    expected.selected = kDevice;
    EXPECT_EQ(x.stored(), expected);
    EXPECT_EQ(x.credentials->writes(), writes);

    // Selecting it again saves the list unchanged.
    EXPECT_EQ(x.run("desktop_select_reader", device_args(kDevice)), kOk);
    EXPECT_EQ(x.stored(), expected);
}

TEST(SelectReaderCommand, RefusalsKeepTheOldSelection) {
    struct Row {
        std::string name;
        std::function<void(ReaderFixture&)> arrange;
        std::string answer;
    };
    // Unlike the pairing helper, this also stores a key, so only the changed member can cause the
    // refusal.
    const auto record_with = [](std::string member, json value) {
        return [member, value](ReaderFixture& x) {
            json record = scanner_record(kDevice, "paired");
            record[member] = value;
            x.serve_record(kDevice, record);
            x.make_key(kDevice);
        };
    };
    // A pairing or absent state asks for pairing first, while a revoked or simulated scanner is
    // inactive; a missing key, a stored value that is not a usable key and an unreadable key store
    // each have their own sentence; a session or generation change during the record GET refuses
    // the save.
    const std::vector<Row> rows = {
        {"pairing", record_with("state", "pairing"), error(kPairBeforeSelectingSentence)},
        {"state absent", record_with("state", nullptr), error(kPairBeforeSelectingSentence)},
        {"revoked", record_with("state", "revoked"), kNotActive},
        {"simulation", record_with("mode", "simulation"), kNotActive},
        {"missing key",
         [](ReaderFixture& x) { x.serve_record(kDevice, scanner_record(kDevice, "paired")); },
         kPairFirst},
        {"bad key",
         [](ReaderFixture& x) {
             x.serve_record(kDevice, scanner_record(kDevice, "paired"));
             x.credentials->set(core::reader_key_account(kOrg, kDevice), "c2hvcnQ=");
         },
         error("The reader key could not be verified.")},
        {"key store unavailable",
         [](ReaderFixture& x) {
             // Once the saved list is loaded (its storage key comes from the same store).
             x.serve_record(kDevice, [&x](const RecordedRequest&) {
                 x.credentials->force_read(core::CredentialStatus::unavailable);
                 return FakeReply::json(200, scanner_record(kDevice, "paired"));
             });
         },
         error("The reader key store is unavailable.")},
        {"session changed",
         [](ReaderFixture& x) {
             x.make_key(kDevice);
             x.serve_record(kDevice, [&x](const RecordedRequest&) {
                 x.workspace.serve_session(session_json("manager"));
                 return FakeReply::json(200, scanner_record(kDevice, "paired"));
             });
         },
         kSessionChanged},
        {"generation moved",
         [](ReaderFixture& x) {
             x.make_key(kDevice);
             x.serve_record(kDevice, [&x](const RecordedRequest&) {
                 x.f.desktop->workspace_generation->fetch_add(1);
                 return FakeReply::json(200, scanner_record(kDevice, "paired"));
             });
         },
         kGenerationMoved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReaderFixture x;
        x.store(two_saved_readers());
        row.arrange(x);
        // Taken before the run, so the check after it shows the run neither made nor replaced a
        // key.
        const auto key = x.key_of(kDevice);

        EXPECT_EQ(x.run("desktop_select_reader", device_args(kDevice)), row.answer);
        // Clears the forced key-store status so stored() can load the list again.
        x.credentials->force_read(std::nullopt);
        EXPECT_EQ(x.stored(), two_saved_readers());
        // Selection never makes or replaces a key.
        EXPECT_TRUE(x.key_of(kDevice) == key);
    }
}

TEST(SelectAndRemoveReader, TheSavedReadersBranchIsChecked) {
    ReaderProfiles profiles;
    // A saved reader in a branch the session does not grant.
    profiles.readers = {ReaderConfig{kDevice, kForeignBranch, 3, kDatabase}};
    for (const std::string command : {"desktop_select_reader", "desktop_remove_reader"}) {
        SCOPED_TRACE(command);
        ReaderFixture x;
        x.store(profiles);
        x.serve_record(kDevice, scanner_record(kDevice, "paired"));
        x.make_key(kDevice);

        EXPECT_EQ(x.run(command, device_args(kDevice)), kBranchRefused);
        // The branch of the saved entry is checked before any record GET.
        EXPECT_EQ(x.record_requests(kDevice), 0u);
        EXPECT_EQ(x.stored(), profiles);
    }
}

TEST(RemoveReaderCommand, RemovesTheReaderAndOnlyItsOwnSelection) {
    ReaderFixture x;
    ReaderProfiles three = two_saved_readers();
    three.readers.push_back(wbf_config(kThirdDevice, 7));
    x.store(three);
    x.make_key(kDevice);
    x.make_key(kOtherDevice);
    // Kept to show that removal leaves keys in the credential store.
    const auto keys = std::make_pair(x.key_of(kDevice), x.key_of(kOtherDevice));

    // Another reader: the selection stays.
    EXPECT_EQ(x.run("desktop_remove_reader", device_args(kDevice)), kOk);
    ReaderProfiles expected;
    expected.readers = {secugen_setup(kOtherDevice, 1, "SER-1"), wbf_config(kThirdDevice, 7)};
    expected.selected = kOtherDevice;
    expected.labels = {{kOtherDevice, "Back door"}};
    EXPECT_EQ(x.stored(), expected);

    // The selected reader: nothing is selected afterwards, though a reader is left.
    EXPECT_EQ(x.run("desktop_remove_reader", device_args(kOtherDevice)), kOk);
    expected.readers = {wbf_config(kThirdDevice, 7)};
    // Removing the selected reader clears the selection instead of moving it to the reader that is
    // left.
    expected.selected.reset();
    expected.labels.clear();
    EXPECT_EQ(x.stored(), expected);

    // The last one: an empty list.
    EXPECT_EQ(x.run("desktop_remove_reader", device_args(kThirdDevice)), kOk);
    EXPECT_EQ(x.stored(), ReaderProfiles{});

    // Local only: the keys stay, and the workspace heard nothing about scanners.
    EXPECT_TRUE(std::make_pair(x.key_of(kDevice), x.key_of(kOtherDevice)) == keys);
    // Only session checks reached the workspace; no scanner path was called.
    for (const RecordedRequest& request : x.workspace.requests())
        EXPECT_EQ(request.path, core::kWorkspaceSessionPath);
}

TEST(RemoveReaderCommand, AGenerationMovedBeforeTheSaveKeepsTheReader) {
    ReaderFixture x;
    x.store(two_saved_readers());
    int session_gets = 0;
    // Counts the session GETs; moving the generation on the second one lands between the
    // re-confirmation and the save.
    x.workspace.route("GET", std::string(core::kWorkspaceSessionPath), [&](const RecordedRequest&) {
        // The re-confirmation is the second session check.
        if (++session_gets == 2)
            x.f.desktop->workspace_generation->fetch_add(1);
        json answer = session_json();
        return FakeReply::json(200, answer);
    });

    EXPECT_EQ(x.run("desktop_remove_reader", device_args(kOtherDevice)), kGenerationMoved);
    // Exactly two session checks ran, and the save did not go ahead.
    EXPECT_EQ(session_gets, 2);
    EXPECT_EQ(x.stored(), two_saved_readers());
}

}  // namespace
}  // namespace bv::commands
