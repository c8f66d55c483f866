// Terminal pairing and the terminal person reference, run through the command table against the
// fake workspace and the fake terminal (reached only through the client's loopback rewrite).
#include "commands/terminal_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/scanner.hpp"
#include "core/storage.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_terminal.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/terminal_sync.hpp"
#include "records/reader_profiles.hpp"
#include "util/rfc3339.hpp"

namespace bv::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::outcome;
using test::RecordedRequest;
using test::TerminalReply;
namespace ts = readers::terminal_sentence;

// Dereferences the parse result without a check, so it is meant only for the well-formed UUID
// literals written below.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

// The session's organization; the pairing route, the reader key, the sync record key and the
// reader profiles key are each looked up under it.
const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kOwner = id("22222222-2222-4222-8222-222222222222");
// The device that the fixture pairs by default: its scanner record and its pairing code are served
// from construction, and every helper defaults to it.
const Uuid kDevice = id("3f1c2a4e-8b7d-4c6e-9a1b-2d3e4f5a6b7c");
// Has no scanner record or pairing code until a test serves them; it shows that a pairing, a
// duplicate check or a person reference is tied to its own device.
const Uuid kOtherDevice = id("5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f");
// The only branch in the session, so any setup that names kForeignBranch fails the branch check.
const Uuid kBranch = id("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
const Uuid kForeignBranch = id("6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d");
const std::string kSessionId = "11111111-1111-4111-8111-111111111111";
// The code the fake workspace accepts for kDevice; pair_args sends it with every pairing.
const std::string kCode = "test-pairing-code";
const std::string kAddress = "https://192.168.1.20:8443";
// The serial the fake terminal reports in kDeviceXml; when the config carries no expectedSerial,
// this value is saved.
const std::string kSerial = "ACT100-TEST0001";

// Expected answers carry the "error:" prefix that the outcome helper puts on a failed command.
const std::string kGenerationMoved =
    "error:You signed out or changed the workspace. Start this action again.";
const std::string kOwnerOnly = "error:Only the gym owner can configure an attendance reader.";
const std::string kInactiveScanner =
    "error:Choose an active hardware reader belonging to this gym and branch.";
const std::string kConfigureFirst = "error:Configure this terminal on this computer first.";
const std::string kPersonIdRefused =
    "error:Enter the terminal's person ID, using up to 32 characters.";

// The identity answer served at the device-info path; its serialNumber matches kSerial, so an
// expectedSerial set to kSerial pairs.
constexpr std::string_view kDeviceXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo xmlns=\"urn:test:device-info\" version=\"2.0\">\n"
    "  <serialNumber>ACT100-TEST0001</serialNumber>\n"
    "  <model>AC-T100</model>\n"
    "</DeviceInfo>\n";
// A capabilities answer that includes an event-search maxResults; the probe-failure table shows
// that dropping it, or sending a body that is not JSON, refuses the pairing.
constexpr std::string_view kCapabilities = R"({"AcsEvent":{"AcsEventCond":{"maxResults":30}}})";
// The fake's routes are the paths without their query.
const std::string kCapabilitiesRoute = "/ISAPI/AccessControl/AcsEvent/capabilities";

// Only the role varies, so a guard table can turn the owner into staff while the actor, branch and
// organization stay the same.
json session_json(const std::string& role = "owner") {
    return test::session_json({.session_id = kSessionId,
                               .actor = kOwner.to_string(),
                               .role = role,
                               .branches = {kBranch.to_string()},
                               .organization = kOrg.to_string()});
}

// Defaults to a "pairing" scanner on kBranch, with a biometric kind and a label; each test changes
// one member so that a single check is hit.
json scanner_json(const Uuid& device = kDevice, const std::string& state = "pairing") {
    return {{"id", device.to_string()}, {"branchId", kBranch.to_string()}, {"state", state},
            {"mode", "hardware"},       {"kind", "fingerprint"},           {"label", "Front door"}};
}

// The setup that a pairing sends. It has no expectedSerial, so the terminal's reported serial is
// used unless a test adds one; its only caller passes the fake terminal's CA.
json setup_json(const Uuid& device, const std::string& ca_pem) {
    return {{"deviceId", device.to_string()},
            {"branchId", kBranch.to_string()},
            {"address", kAddress},
            {"username", "test-operator"},
            {"password", "not-a-real-password"},
            {"caCertificatePem", ca_pem},
            {"subjectType", "member"}};
}

// A signed-in owner in the workspace window, a real protected folder, a workspace that knows the
// scanner and accepts its pairing code, and a terminal that answers its identity and its
// event-search capabilities.
struct TerminalFixture : test::SignedInDesktop {
    // `answering`: the terminal is given its good identity and capabilities answers; a test
    // that wants others queues its own (the fake serves a path's replies in queue order).
    explicit TerminalFixture(bool answering = true) : SignedInDesktop({.session = session_json()}) {
        // Binds the command fixture to this signed-in desktop; the loopback port then sends the
        // setup's address to the fake terminal.
        f.use(*this);
        f.services.terminal_options.test_loopback_port = terminal.port();

        // The scanner record and the pairing code are served even when `answering` is false, so
        // the two constructions differ only in the terminal's replies.
        serve_scanner(kDevice, scanner_json());
        workspace.serve_pairing(kOrg, kDevice, kCode);
        if (answering) {
            // One identity reply and one capabilities reply are queued, which is the pair of
            // requests a first pairing makes.
            answer_identity();
            terminal.queue(kCapabilitiesRoute, TerminalReply::json(std::string(kCapabilities)));
        }
    }
    void answer_identity() {
        terminal.queue(std::string(readers::kDeviceInfoPath),
                       TerminalReply::xml(std::string(kDeviceXml)));
    }
    // Releases any reply still hanging, because a test that times out leaves one held in the fake
    // terminal.
    ~TerminalFixture() { terminal.release_hangs(); }

    // Replaces the GET route for the device's record, so a later call changes what the next
    // pairing reads (a "paired" state, a bad label).
    void serve_scanner(const Uuid& device, json record) {
        workspace.protected_route(
            "GET", core::scanner_record_path(device),
            [record](const RecordedRequest&) { return FakeReply::json(200, record); });
    }

    json config(const Uuid& device = kDevice) const {
        return setup_json(device, terminal.ca_pem());
    }
    // The setup goes under "config" and the code under "pairingCode", the two keys the pairing
    // command reads.
    std::string pair_args(const json& setup) const {
        return json{{"config", setup}, {"pairingCode", kCode}}.dump();
    }
    std::string pair(const json& setup) { return run("desktop_pair_terminal", pair_args(setup)); }
    std::string pair() { return pair(config()); }
    // The person reference command takes only the device id and the person ID.
    std::string reference(const Uuid& device, const std::string& person) {
        return run("desktop_terminal_reference",
                   json{{"deviceId", device.to_string()}, {"personId", person}}.dump());
    }

    // Through the table, so the frame claims the slot and keeps the generation.
    std::string run(std::string_view name, const std::string& args) {
        // outcome flattens the result to "ok:<json>" or "error:<sentence>", and every expectation
        // here compares against that form.
        return outcome(f.call_through_table(name, args));
    }

    // A session holding only the organization and actor ids; save_three_readers passes it when it
    // writes reader profiles directly.
    records::Session storage_session() const {
        records::Session s;
        s.organization.id = kOrg;
        s.actor.id = kOwner;
        return s;
    }

    // Counts pairing POSTs for the device. A refusal before the workspace leaves the count at 0,
    // and pairing a scanner that is already "paired" keeps it at 1.
    std::size_t pair_posts(const Uuid& device = kDevice) const {
        return workspace.requests_to(core::scanner_pair_path(kOrg, device)).size();
    }
    // Counts reads of the scanner record; the guard tables expect 0, which shows that the refusal
    // came before the workspace was asked.
    std::size_t scanner_gets(const Uuid& device = kDevice) const {
        return workspace.requests_to(core::scanner_record_path(device)).size();
    }
    bool has_reader_key(const Uuid& device = kDevice) const {
        return core::load_reader_key(*credentials, kOrg, device, false).has_value();
    }
    // Locks the protected folder for the read. A failed load fails the test, so a plain nullopt
    // means only that no record was ever saved.
    std::optional<records::TerminalSync> sync_record(const Uuid& device = kDevice) {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded = core::load_protected_record(
            *held, *credentials, terminal_sync_key(kOrg, device),
            [](std::string_view text) { return records::read_terminal_sync_text(text); });
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    std::optional<records::ReaderProfiles> saved_profiles() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto loaded =
            core::load_protected_record(*held, *credentials, readers::reader_profiles_key(kOrg),
                                        &records::read_reader_profiles_text);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    // Every protected file by name, with its bytes.
    std::map<std::string, std::string> protected_files() const {
        std::map<std::string, std::string> files;
        // Reads each file as raw bytes, so comparing two snapshots catches any write, rename or
        // new file made between them.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            files[entry.path().filename().string()] =
                std::string(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }

    // Whether nothing of a pairing is left behind.
    void expect_nothing_paired(const Uuid& device = kDevice) {
        // All four traces of a pairing are checked: the workspace POST, the reader key, the sync
        // record and the saved profiles.
        EXPECT_EQ(pair_posts(device), 0u);
        EXPECT_FALSE(has_reader_key(device));
        EXPECT_FALSE(sync_record(device).has_value());
        EXPECT_FALSE(saved_profiles().has_value());
    }

    test::FakeTerminal terminal;
    test::CommandFixture f;
};

// =============================================================================================
// Pairing.

TEST(PairTerminal, FirstPairingSavesTheReportedSerialAndStartsSyncAtThePairingTime) {
    TerminalFixture x;
    // The fake clock does not move during the call, so the sync record must start at exactly this
    // instant.
    const std::int64_t paired_at = x.f.clock.unix_millis();
    EXPECT_EQ(x.pair(), "ok:null");
    // The reader-busy flag is clear again once the command has returned.
    EXPECT_FALSE(x.f.desktop->reader_busy->load());

    // The probe makes exactly two terminal requests, identity first and capabilities second.
    const auto requests = x.terminal.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, readers::kDeviceInfoPath);
    EXPECT_EQ(requests[1].target, readers::kCapabilitiesPath);
    EXPECT_EQ(x.pair_posts(), 1u);
    EXPECT_TRUE(x.has_reader_key());

    const auto sync = x.sync_record();
    ASSERT_TRUE(sync.has_value());
    // A first sync record starts and ends its history at the pairing instant and holds no open
    // search.
    EXPECT_EQ(sync->since, format_rfc3339_millis(paired_at));
    EXPECT_EQ(sync->last_end, sync->since);
    EXPECT_FALSE(sync->cursor.has_value());

    const auto profiles = x.saved_profiles();
    ASSERT_TRUE(profiles.has_value());
    ASSERT_EQ(profiles->readers.size(), 1u);
    // The new reader is selected and is labelled from the scanner record's "label".
    EXPECT_EQ(profiles->selected, kDevice);
    EXPECT_EQ(profiles->labels.at(kDevice), "Front door");
    const auto* saved = std::get_if<records::TerminalSetup>(&profiles->readers[0]);
    ASSERT_NE(saved, nullptr);
    // The config had no serial: the one the terminal reported is saved.
    EXPECT_EQ(saved->expected_serial, kSerial);
    EXPECT_EQ(saved->address, kAddress);
    EXPECT_EQ(saved->ca_certificate_pem, x.terminal.ca_pem());
}

// Summer in the tests' zone (2026-07-15T12:00:00Z, 09:30 there at -02:30): the first window
// still starts at the pairing instant, written in UTC.
TEST(PairTerminal, SummerPairingStartsSyncAtThePairingInstant) {
    TerminalFixture x;
    // Moves the fake clock to the instant named in the comment above; the sync texts must show it
    // in UTC, not in the tests' local zone.
    x.f.clock.set_unix_millis(1'784'116'800'000);
    EXPECT_EQ(x.pair(), "ok:null");
    const auto sync = x.sync_record();
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->since, "2026-07-15T12:00:00.000Z");
    EXPECT_EQ(sync->last_end, "2026-07-15T12:00:00.000Z");
}

// Each case builds a fixture without the default answers, queues its own replies and may edit the
// setup before pairing.
TEST(PairTerminal, ProbeFailuresLeaveNothingPaired) {
    struct Case {
        const char* name;
        std::function<void(TerminalFixture&, json&)> arrange;
        std::string expected;
    } cases[] = {
        {"another serial",
         [](TerminalFixture& x, json& setup) {
             // Identity and capabilities are both good here; only the expectedSerial differs from
             // the serial the terminal reports.
             x.answer_identity();
             x.terminal.queue(kCapabilitiesRoute, TerminalReply::json(std::string(kCapabilities)));
             setup["expectedSerial"] = "ACT100-TEST0002";
         },
         "error:" + std::string(ts::kDifferentTerminal)},
        {"no event-search limit",
         [](TerminalFixture& x, json&) {
             x.answer_identity();
             x.terminal.queue(kCapabilitiesRoute,
                              TerminalReply::json(R"({"AcsEvent":{"AcsEventCond":{}}})"));
         },
         "error:" + std::string(ts::kNoEventSearch)},
        {"capabilities not JSON",
         [](TerminalFixture& x, json&) {
             x.answer_identity();
             x.terminal.queue(kCapabilitiesRoute, TerminalReply::json("<maxResults/>"));
         },
         "error:" + std::string(ts::kCapabilitiesInvalid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture x(false);
        json setup = x.config();
        c.arrange(x, setup);
        EXPECT_EQ(x.pair(setup), c.expected);
        // Each probe failure returns before the workspace pairing POST, so no key, sync record or
        // profile is left.
        x.expect_nothing_paired();
    }
}

TEST(PairTerminal, MatchingExpectedSerialPairs) {
    TerminalFixture x;
    json setup = x.config();
    setup["expectedSerial"] = kSerial;
    EXPECT_EQ(x.pair(setup), "ok:null");
    EXPECT_EQ(x.pair_posts(), 1u);
}

// The deadline is fixed when the probe starts: time spent before it (here, a slow scanner GET on
// the fake clock) does not count, and the whole 25 s do.
TEST(PairTerminal, TerminalWaitCountsTwentyFiveSecondsFromTheProbe) {
    // No default answers: the identity request is made to hang instead.
    TerminalFixture x(false);
    x.workspace.protected_route("GET", core::scanner_record_path(kDevice),
                                [&](const RecordedRequest&) {
                                    // Spends more than the whole deadline on the fake clock during
                                    // the scanner GET; the pairing must still allow the full
                                    // deadline after it.
                                    x.f.clock.advance(readers::kTerminalCommandDeadline + 5s);
                                    return FakeReply::json(200, scanner_json());
                                });
    TerminalReply hang;
    hang.hang = true;
    x.terminal.queue(std::string(readers::kDeviceInfoPath), hang);

    // Pairs on another thread, so this one can move the fake clock while the identity request
    // hangs.
    auto pending = std::async(std::launch::async, [&] { return x.pair(); });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    // Waits on the real clock, for up to 5 s, until the request reaches the fake terminal, so the
    // probe's deadline is fixed before the clock moves.
    while (x.terminal.hanging() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(x.terminal.hanging(), 1u);

    // One millisecond short of the deadline, the wait must still be running.
    x.f.clock.advance(readers::kTerminalCommandDeadline - 1ms);
    // Several re-polls later the wait is still on.
    EXPECT_EQ(pending.wait_for(600ms), std::future_status::timeout);
    // The last millisecond reaches the deadline, and the pairing answers with the timed-out
    // sentence.
    x.f.clock.advance(1ms);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "error:" + std::string(ts::kTimedOut));
    EXPECT_FALSE(x.f.desktop->reader_busy->load());
    x.expect_nothing_paired();
}

TEST(PairTerminal, GenerationMovedBeforeTheProbeSendsNothingToTheTerminal) {
    TerminalFixture x;
    x.workspace.protected_route("GET", core::scanner_record_path(kDevice),
                                [&](const RecordedRequest&) {
                                    // Bumps the workspace generation while the scanner record is
                                    // fetched, as a sign-out or a change of workspace would; the
                                    // check after the fetch refuses before any terminal request.
                                    x.f.desktop->workspace_generation->fetch_add(1);
                                    return FakeReply::json(200, scanner_json());
                                });
    EXPECT_EQ(x.pair(), kGenerationMoved);
    EXPECT_TRUE(x.terminal.requests().empty());
    x.expect_nothing_paired();
}

TEST(PairTerminal, ScannerKindTable) {
    struct Case {
        const char* name;
        json kind;  // null: the member is absent
        bool accepted;
    } cases[] = {
        {"fingerprint", "fingerprint", true},
        {"face", "face", true},
        {"multi", "multi", true},
        {"absent", nullptr, false},
        {"a number", 1, false},
        {"an array", json::array({"face"}), false},
        {"other case", "Face", false},
        {"trailing space", "multi ", false},
        {"card", "card", false},
    };
    // Each case gets a fresh fixture, so a refused kind cannot leave state behind for the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture x;
        json record = scanner_json();
        // A null `kind` in the table stands for a record that lacks the member altogether.
        if (c.kind.is_null())
            record.erase("kind");
        else
            record["kind"] = c.kind;
        x.serve_scanner(kDevice, record);
        if (c.accepted) {
            EXPECT_EQ(x.pair(), "ok:null");
            EXPECT_EQ(x.pair_posts(), 1u);
        } else {
            // Only the three exact lowercase kinds pass; any other value is refused before the
            // terminal is probed.
            EXPECT_EQ(x.pair(), "error:Choose a biometric attendance terminal.");
            EXPECT_TRUE(x.terminal.requests().empty());
            x.expect_nothing_paired();
        }
    }
}

// Owner first, then the setup at its own step, then the branch; none of them reaches the
// workspace's scanner record or the terminal.
TEST(PairTerminal, GuardOrder) {
    struct Case {
        const char* name;
        std::string role;
        std::function<void(json&)> change;
        std::string expected;
    } cases[] = {
        {"staff with a bad setup", "manager", [](json& s) { s["address"] = "https://8.8.8.8/"; },
         kOwnerOnly},
        {"bad setup on a foreign branch", "owner",
         [](json& s) {
             s["address"] = "https://8.8.8.8/";
             s["branchId"] = kForeignBranch.to_string();
         },
         "error:" + std::string(ts::kPrivateAddress)},
        {"foreign branch", "owner", [](json& s) { s["branchId"] = kForeignBranch.to_string(); },
         "error:Your staff account does not have access to this reader's branch."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture x;
        // Replaces the served session, so this case's role is what the command sees.
        x.workspace.serve_session(session_json(c.role));
        json setup = x.config();
        c.change(setup);
        EXPECT_EQ(x.pair(setup), c.expected);
        // No case reaches the scanner record, because each guard refuses before the workspace GET.
        EXPECT_EQ(x.scanner_gets(), 0u);
        EXPECT_TRUE(x.terminal.requests().empty());
        x.expect_nothing_paired();
    }
}

TEST(PairTerminal, PairingAgainKeepsTheSyncRecordByteForByte) {
    TerminalFixture x;
    ASSERT_EQ(x.pair(), "ok:null");
    // The sync record's file name, taken from the same path function that storage uses.
    const auto sync_file =
        core::protected_record_path(x.folder, terminal_sync_key(kOrg, kDevice)).filename().string();
    // The bytes of the first pairing's sync record, kept for comparison after the second pairing.
    const std::string before = x.protected_files().at(sync_file);

    // Three hours later a fresh pairing would get a new instant, so an unchanged file shows that
    // the old record is kept and not rewritten.
    x.f.clock.advance(3h);
    // The scanner is now "paired", as it would be after the first pairing, so the second pairing
    // does not post to the workspace.
    x.serve_scanner(kDevice, scanner_json(kDevice, "paired"));
    json setup = x.config();
    setup["password"] = "another-test-password";
    EXPECT_EQ(x.pair(setup), "ok:null");

    EXPECT_EQ(x.protected_files().at(sync_file), before);
    // A paired scanner is not posted again; the profile is replaced in place.
    EXPECT_EQ(x.pair_posts(), 1u);
    const auto profiles = x.saved_profiles();
    ASSERT_TRUE(profiles.has_value());
    ASSERT_EQ(profiles->readers.size(), 1u);
    EXPECT_EQ(std::get<records::TerminalSetup>(profiles->readers[0]).password,
              "another-test-password");
}

TEST(PairTerminal, MissingLabelFailsAfterPairingAndARetryCompletesIt) {
    TerminalFixture x;
    json record = scanner_json();
    // A label that is not a string fails only after the workspace pairing, the reader key and the
    // sync record are already in place.
    record["label"] = 7;
    x.serve_scanner(kDevice, record);
    EXPECT_EQ(x.pair(), "error:The registered reader name is unavailable.");
    EXPECT_EQ(x.pair_posts(), 1u);
    EXPECT_TRUE(x.has_reader_key());
    const auto sync = x.sync_record();
    EXPECT_TRUE(sync.has_value());
    EXPECT_FALSE(x.saved_profiles().has_value());

    // A minute later; because the retry matches the first record, the sync record is not restarted
    // at the new instant.
    x.f.clock.advance(1min);
    x.serve_scanner(kDevice, scanner_json(kDevice, "paired"));
    EXPECT_EQ(x.pair(), "ok:null");
    // The retry keeps the sync record made by the failed attempt and adds the missing profile.
    EXPECT_EQ(x.sync_record(), sync);
    ASSERT_TRUE(x.saved_profiles().has_value());
    EXPECT_EQ(x.saved_profiles()->labels.at(kDevice), "Front door");
}

// Kept as it stands: the workspace is paired before the local duplicate check refuses.
TEST(PairTerminal, SecondDeviceAtTheSameAddressIsRefusedAfterItsPairing) {
    TerminalFixture x;
    ASSERT_EQ(x.pair(), "ok:null");
    // The second device gets the same address, because config uses kAddress for every device.
    x.serve_scanner(kOtherDevice, scanner_json(kOtherDevice));
    x.workspace.serve_pairing(kOrg, kOtherDevice, kCode);

    EXPECT_EQ(x.pair(x.config(kOtherDevice)),
              "error:" + std::string(readers::kDuplicateReaderSentence));
    // The other device was paired at the workspace and got its own sync record before the
    // duplicate was found.
    EXPECT_EQ(x.pair_posts(kOtherDevice), 1u);
    EXPECT_TRUE(x.sync_record(kOtherDevice).has_value());
    const auto profiles = x.saved_profiles();
    ASSERT_TRUE(profiles.has_value());
    // The saved profiles still hold only the first device.
    ASSERT_EQ(profiles->readers.size(), 1u);
    EXPECT_EQ(records::profile_device_id(profiles->readers[0]), kDevice);
}

// =============================================================================================
// Person reference.

const Uuid kSecugenDevice = id("7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b");
const Uuid kWbfDevice = id("8f9a0b1c-2d3e-4f4a-8b5c-6d7e8f9a0b1c");

// Saves a terminal, a SecuGen reader and a biometric reader, all on the session's branch.
void save_three_readers(TerminalFixture& x) {
    // A terminal on kDevice, saved directly without its CA; only its device and branch matter to
    // the person reference.
    records::TerminalSetup terminal;
    terminal.device_id = kDevice;
    terminal.branch_id = kBranch;
    terminal.address = kAddress;
    terminal.username = "test-operator";
    terminal.password = "not-a-real-password";
    terminal.expected_serial = kSerial;
    records::SecugenSetup secugen{kSecugenDevice, kBranch, 1, std::nullopt};
    records::ReaderConfig wbf{kWbfDevice, kBranch, 3, id("9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d")};
    records::ReaderProfiles profiles;
    profiles.readers = {terminal, secugen, wbf};
    profiles.selected = kDevice;
    // Saved through storage, not through pairing, so no reader key exists for kDevice.
    ASSERT_TRUE(readers::save_reader_profiles(*x.f.desktop, x.storage_session(), profiles));
    // Their scanner records are served, so a lookup of either one would show up in scanner_gets.
    for (const Uuid& device : {kSecugenDevice, kWbfDevice})
        x.serve_scanner(device, scanner_json(device, "paired"));
}

TEST(TerminalReference, AnswersTheTerminalsReferenceAndWritesNothing) {
    TerminalFixture x;
    save_three_readers(x);
    const auto files = x.protected_files();
    // Not a reader operation: it answers while one runs.
    auto running = core::begin_reader_operation(*x.f.desktop);
    ASSERT_TRUE(running);

    // 32 characters, the longest person ID the command accepts; 33 is refused in the step table.
    const std::string person(32, '7');
    // The command's answer must equal the library's reference for the same device and person.
    const auto expected = readers::terminal_person_reference(kDevice, person);
    ASSERT_TRUE(expected);
    const std::string answer = "ok:" + json({{"reference", *expected}}).dump();
    EXPECT_EQ(x.reference(kDevice, person), answer);
    // Asked twice, the command gives the same answer both times.
    EXPECT_EQ(x.reference(kDevice, person), answer);
    // Another device gives another reference for the same person.
    EXPECT_NE(*readers::terminal_person_reference(kOtherDevice, person), *expected);

    // No protected file changed, the workspace saw only GETs and no reader key was made.
    EXPECT_EQ(x.protected_files(), files);
    for (const auto& request : x.workspace.requests())
        EXPECT_EQ(request.method, "GET") << request.path;
    EXPECT_FALSE(x.has_reader_key());
}

TEST(TerminalReference, StepOrderTable) {
    struct Case {
        const char* name;
        std::string role;
        // Unreadable saved readers, so a step that reads them shows.
        bool corrupt_profiles;
        Uuid device;
        std::string scanner_state;
        std::string person;
        std::string expected;
        std::size_t scanner_gets;
    } cases[] = {
        {"non-owner before the profiles", "manager", true, kDevice, "paired", "1007", kOwnerOnly,
         0},
        {"profiles read by the owner", "owner", true, kDevice, "paired", "1007",
         "error:Protected storage could not be verified.", 0},
        {"unsaved device", "owner", false, kOtherDevice, "paired", "1007", kConfigureFirst, 0},
        {"SecuGen reader", "owner", false, kSecugenDevice, "paired", "1007", kConfigureFirst, 0},
        {"biometric reader", "owner", false, kWbfDevice, "paired", "1007", kConfigureFirst, 0},
        {"revoked scanner", "owner", false, kDevice, "revoked", "1007", kInactiveScanner, 1},
        {"revoked scanner and a bad person id", "owner", false, kDevice, "revoked", "",
         kInactiveScanner, 1},
        {"empty person id", "owner", false, kDevice, "paired", "", kPersonIdRefused, 1},
        {"spaces only", "owner", false, kDevice, "paired", "   ", kPersonIdRefused, 1},
        {"a tab", "owner", false, kDevice, "paired", "10\t07", kPersonIdRefused, 1},
        {"33 bytes", "owner", false, kDevice, "paired", std::string(33, '1'), kPersonIdRefused, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture x;
        x.workspace.serve_session(session_json(c.role));
        // Writes an array as the profiles record; the owner case shows that it is reported as
        // storage that could not be verified.
        if (c.corrupt_profiles) {
            auto held = core::lock_storage(x.f.desktop->protected_folder);
            ASSERT_TRUE(core::save_protected_text(*held, *x.credentials,
                                                  readers::reader_profiles_key(kOrg), "[]"));
        } else {
            save_three_readers(x);
        }
        // The state of this case goes on kDevice's record; the other saved readers stay "paired".
        x.serve_scanner(kDevice, scanner_json(kDevice, c.scanner_state));
        const auto files = x.protected_files();
        const std::string answer = x.reference(c.device, c.person);
        EXPECT_EQ(answer, c.expected);
        // Sums scanner GETs over every device. The cases show the record is fetched only after the
        // device is found among the saved terminals, and before the person ID is checked.
        std::size_t gets = 0;
        for (const Uuid& device : {kDevice, kOtherDevice, kSecugenDevice, kWbfDevice})
            gets += x.scanner_gets(device);
        EXPECT_EQ(gets, c.scanner_gets);
        // No step writes a protected file, whether it refuses or answers.
        EXPECT_EQ(x.protected_files(), files);
    }
}

TEST(TerminalReference, ArgumentsAreReadFirst) {
    TerminalFixture x;
    // A malformed deviceId fails while the arguments are parsed, before any workspace request.
    EXPECT_TRUE(x.run("desktop_terminal_reference", R"({"deviceId":"not-a-uuid","personId":"1"})")
                    .starts_with("error:invalid args `deviceId` for command "
                                 "`desktop_terminal_reference`: UUID parsing failed: "));
    // A missing personId is named as a missing required key.
    EXPECT_EQ(x.run("desktop_terminal_reference", json{{"deviceId", kDevice.to_string()}}.dump()),
              "error:invalid args `personId` for command `desktop_terminal_reference`: command "
              "desktop_terminal_reference missing required key personId");
    // Argument errors come first, so the workspace is never asked.
    EXPECT_TRUE(x.workspace.requests().empty());
}

}  // namespace
}  // namespace bv::commands
