/*
 * Tests the SecuGen template store, enrollment and identification against the scripted reader of
 * SecugenStandIn, which is driven by a fake clock. Bench builds a signed-in owner desktop with a
 * real protected folder, a reader at USB index 2 and a captured session. Its enroll and identify
 * helpers then call enroll_secugen and identify_secugen with that shared state. Stores are built
 * from labels whose template bytes the standin supplies, and match rules decide which pairs of
 * labels compare as equal. Tests check the returned sentence, the sealed file on disk before and
 * after, the standin's call log, and that the scanning flag is cleared once a scan ends.
 */
#include "readers/secugen_enrollment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "secugen_standin.hpp"
#include "util/base64.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::SecugenStandIn;
using test::StandInReader;

// The address the test window is opened at: the identity's workspace host under https, with a
// trailing slash.
const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost) + "/";
constexpr const char* kOrg = "44444444-4444-4444-8444-444444444444";
// The device id that the setup and every store built here name; verify_template_database refuses a
// store that names any other.
constexpr const char* kReader = "66666666-6666-4666-8666-666666666666";
// Saved in the setup and given to the attached reader, so the serial check passes unless a case
// clears expected_serial.
constexpr const char* kSerial = "H58200012345";
constexpr const char* kDisconnected =
    "The SecuGen reader is disconnected. Reconnect it and try again.";
constexpr const char* kStorageNotVerified = "Protected storage could not be verified.";

// Dereferences without checking, so it is only used with the fixed, well-formed UUID texts of this
// file.
Uuid id_of(const char* text) {
    return *parse_uuid(text);
}

// The role defaults to owner, and session_id is set only when given; serving a different id is how
// a test makes the save's re-check see a changed session.
json session_json(const char* role = "owner", const char* session_id = nullptr) {
    test::SessionShape shape{.role = role};
    if (session_id)
        shape.session_id = session_id;
    return test::session_json(shape);
}

// Copies the standin's bytes for a label into a fixed-size TemplateBytes, so a stored record and a
// later capture of the same label compare byte for byte.
records::TemplateBytes template_of(std::string_view label) {
    const auto bytes = SecugenStandIn::template_for(label);
    records::TemplateBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// A store of the reader with one record per label, in order, finger 1.
records::TemplateDatabase store_of(const std::vector<std::string>& labels) {
    // Version 1 and the reader's own id are the only values InvariantTable accepts here; it
    // refuses version 0, version 2 and another reader.
    records::TemplateDatabase store{1, id_of(kReader), {}};
    // Each record gets a fresh uuid_v4 id, so ids never repeat, and tests name a record through
    // store.records[i].id.
    for (const auto& label : labels)
        store.records.push_back({uuid_v4(), 1, template_of(label)});
    return store;
}

// A signed-in owner in the workspace window, a real protected folder, a stand-in reader at USB
// index 2 with its serial saved, and a fake clock that the captures and the re-check read.
struct Bench : test::SignedInDesktop {
    // The steps run in this order: attach the reader at index 2, sign the window in, capture the
    // session, and only then route the scan timing to the fake clock. Its sleep advances the clock
    // instead of waiting, so touch times and deadlines pass without real time.
    Bench() : SignedInDesktop({.session = session_json()}) {
        standin.attach(2, StandInReader{.device_id = 2, .serial = kSerial});
        sign_in(*window);
        capture_session();
        options.timing = {&clock, [this](std::chrono::milliseconds d) { clock.advance(d); }};
    }

    // Asks the workspace, through the desktop's HTTP client, for a session with organization write
    // rights. An ASSERT inside a void function only returns from that function, so a failed check
    // leaves session unchanged. Tests that serve another session call this again to pick it up.
    void capture_session() {
        auto checked = core::check_workspace_session(*window, desktop->http_client,
                                                     core::kOrganizationWrite, clock);
        ASSERT_TRUE(checked) << checked.error();
        session = checked->session;
    }

    // Called by enroll at the moment of the call, so the workspace generation is captured before
    // the scan. The save compares the window, the generation and the earlier session again, so
    // changes made after this point are caught.
    TemplateSaveInputs save_inputs() {
        return {*desktop,
                core::WriteRecheck{window, core::capture_workspace_generation(*desktop), session},
                id_of(kOrg), id_of(kReader)};
    }

    // The protected-storage key for this organization and reader; put and file both use it.
    std::string key() const { return secugen_enrollments_key(id_of(kOrg), id_of(kReader)); }

    // Writes the store as it stands, without any re-check.
    void put(const records::TemplateDatabase& store) {
        // Holds the storage lock for the write. The store is serialized with
        // write_template_database_text, and no session check runs, so tests can place a store
        // directly.
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_record(*held, *credentials, key(), store,
                                                [](const records::TemplateDatabase& s) {
                                                    return std::expected<std::string, std::string>(
                                                        records::write_template_database_text(s));
                                                }));
    }

    // Reads back through the program's own load_template_database, so what a test sees has passed
    // the same verification as a real load.
    std::expected<records::TemplateDatabase, std::string> load() {
        return load_template_database(*desktop, session, id_of(kReader));
    }

    // The sealed file as it lies on disk; none when there is no file.
    std::optional<std::string> file() const {
        // Reads the raw bytes; comparing these strings before and after an operation shows whether
        // a refused operation rewrote the file at all.
        std::ifstream in(core::protected_record_path(folder, key()), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Two touches, one for each enrollment capture.
    void touches(const char* first, const char* second) {
        // Touches 100 ms and 200 ms after now on the fake clock, both at quality 80; the first
        // enrollment capture receives the first touch and the second capture the next.
        standin.add_touch(clock.monotonic() + 100ms, first, 80);
        standin.add_touch(clock.monotonic() + 200ms, second, 80);
    }

    // The finger defaults to 3. A custom setup replaces the whole setup, which lets cases change
    // the serial without touching b.setup. The store passed in is the one enrollment works on, not
    // the one read from disk.
    std::expected<records::EnrollmentResult, std::string> enroll(
        records::TemplateDatabase store, std::uint8_t finger = 3,
        std::optional<records::SecugenSetup> custom = {}) {
        return enroll_secugen(custom ? *custom : setup, finger, desktop->cancel_generation,
                              save_inputs(), std::move(store), options);
    }
    // Takes no finger and no save inputs: identification only searches the given store, and the
    // tests check that no file is written.
    std::expected<records::EnrollmentResult, std::string> identify(
        records::TemplateDatabase store, std::optional<records::SecugenSetup> custom = {}) {
        return identify_secugen(custom ? *custom : setup, desktop->cancel_generation,
                                std::move(store), options);
    }

    // Declared before standin because standin is constructed with a reference to clock, and
    // members are initialized in declaration order.
    test::FakeClock clock;
    SecugenStandIn standin{clock};
    std::shared_ptr<test::FakeWindow> window =
        std::make_shared<test::FakeWindow>("main", kWorkspace);
    records::Session session;
    // The reader id, a second id, USB index 2 and the serial; index 2 matches where the
    // constructor attaches the reader.
    records::SecugenSetup setup{id_of(kReader), id_of("33333333-3333-4333-8333-333333333333"), 2,
                                kSerial};
    SecugenScanOptions options;
};

// Wraps a sentence as the unexpected value, so a std::expected result can be compared with it
// directly.
std::unexpected<std::string> refused(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// The store rules.

TEST(TemplateStore, InvariantTable) {
    const Uuid reader = id_of(kReader);
    struct Case {
        const char* name;
        std::function<void(records::TemplateDatabase&)> edit;
        bool passes;
    };
    // Each case edits a fresh three-record store and states whether it should pass; 1000 records
    // is the largest store that passes, and 1001 is refused.
    const Case cases[] = {
        {"three records", [](auto&) {}, true},
        {"no records", [](auto& s) { s.records.clear(); }, true},
        {"fingers 1 and 10",
         [](auto& s) {
             s.records[0].finger = 1;
             s.records[1].finger = 10;
         },
         true},
        {"version 2", [](auto& s) { s.version = 2; }, false},
        {"version 0", [](auto& s) { s.version = 0; }, false},
        {"another reader", [](auto& s) { s.device = uuid_v4(); }, false},
        {"finger 0", [](auto& s) { s.records[1].finger = 0; }, false},
        {"finger 11", [](auto& s) { s.records[2].finger = 11; }, false},
        {"a nil record id", [](auto& s) { s.records[1].id = Uuid{}; }, false},
        {"the first id again last", [](auto& s) { s.records[2].id = s.records[0].id; }, false},
        {"1000 records", [](auto& s) { s.records.resize(1000); }, true},
        {"1001 records", [](auto& s) { s.records.resize(1001); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        records::TemplateDatabase store = store_of({"a", "b", "c"});
        // Every case starts from a fresh store of a, b and c, so no edit carries over to the next
        // case.
        c.edit(store);
        // Grown stores get fresh ids and a valid finger in their new records.
        for (auto& r : store.records) {
            // resize(1000) appends value-initialized records with finger 0 and a nil id, and those
            // alone would fail. Giving them fresh ids and finger 2 leaves only the count under
            // test. The size condition keeps the "finger 0" and "a nil record id" cases, which
            // have three records, failing as intended.
            if (r.finger == 0 && r.id.is_nil() && store.records.size() >= 1000) {
                r.id = uuid_v4();
                r.finger = 2;
            }
        }
        const auto got = verify_template_database(store, reader);
        if (c.passes)
            EXPECT_TRUE(got) << got.error();
        else
            EXPECT_EQ(got, refused(kTemplateStoreNotVerifiedSentence));
    }
    // A nil reader id is refused even when the store names it.
    records::TemplateDatabase nil_store{1, Uuid{}, {}};
    // The nil id is refused even though the store and the expected reader agree, so agreement
    // alone is not enough.
    EXPECT_EQ(verify_template_database(nil_store, Uuid{}),
              refused(kTemplateStoreNotVerifiedSentence));
}

TEST(TemplateStore, LoadingAbsentSavedAndRefusedStores) {
    Bench b;
    // Nothing saved: an empty store of this reader, and nothing written.
    EXPECT_EQ(b.load(), (records::TemplateDatabase{1, id_of(kReader), {}}));
    EXPECT_FALSE(b.file());

    const auto saved = store_of({"a", "b"});
    b.put(saved);
    EXPECT_EQ(b.load(), saved);

    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string sentence;
    };
    // Each case text comes from a copy of the saved store with one edit, and is written as raw
    // text with save_protected_text, bypassing verification, so the load itself must refuse it.
    const auto with = [&](std::function<void(records::TemplateDatabase&)> edit) {
        return [saved, edit] {
            auto s = saved;
            edit(s);
            return records::write_template_database_text(s);
        };
    };
    const Case cases[] = {
        {"another reader", with([](auto& s) { s.device = uuid_v4(); }),
         std::string(kTemplateStoreNotVerifiedSentence)},
        {"version 2", with([](auto& s) { s.version = 2; }),
         std::string(kTemplateStoreNotVerifiedSentence)},
        {"a repeated id", with([](auto& s) { s.records[1].id = s.records[0].id; }),
         std::string(kTemplateStoreNotVerifiedSentence)},
        {"finger 11", with([](auto& s) { s.records[0].finger = 11; }),
         std::string(kTemplateStoreNotVerifiedSentence)},
        // A template of 399 bytes cannot even be decoded: the storage's own sentence.
        {"a 399-byte template",
         [&] {
             // The short template is set in the JSON after writing, because TemplateBytes has a
             // fixed size and cannot hold 399 bytes.
             json j = json::parse(records::write_template_database_text(saved));
             const std::vector<std::uint8_t> short_bytes(399, 7);
             j["records"][1]["bytes"] = base64_encode(short_bytes);
             return j.dump();
         },
         kStorageNotVerified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto held = core::lock_storage(b.desktop->protected_folder);
            ASSERT_TRUE(held);
            ASSERT_TRUE(core::save_protected_text(*held, *b.credentials, b.key(), c.text()));
        }
        EXPECT_EQ(b.load(), refused(c.sentence));
    }

    // A broken folder lock makes the load refuse with protected_storage_busy()'s sentence rather
    // than read the file.
    b.desktop->protected_folder.poison();
    EXPECT_EQ(b.load(), refused(protected_storage_busy()));
}

TEST(TemplateStore, ReferenceRoundTripAndRemoval) {
    const Uuid id = id_of("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // The reference is "secugen-" followed by the id's 32 lowercase hex digits, without hyphens.
    EXPECT_EQ(secugen_enrollment_reference(id), "secugen-0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d");

    records::TemplateDatabase store = store_of({"a", "b", "c"});
    store.records[1].id = id;
    const auto before = store;

    // Each wrong form differs in one way: the prefix case, the hex case, hyphens, no prefix, a
    // trailing space, or an empty string. Every one is refused and leaves the store untouched.
    for (const char* wrong :
         {"SECUGEN-0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "secugen-0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D",
          "secugen-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
          "secugen-0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d ", ""}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(remove_secugen_enrollment(store, id_of(kReader), wrong),
                  refused(kEnrollmentNotSavedSentence));
        EXPECT_EQ(store, before);
    }

    ASSERT_TRUE(remove_secugen_enrollment(store, id_of(kReader),
                                          "secugen-0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"));
    // Removing the middle record keeps the other two in their original order.
    ASSERT_EQ(store.records.size(), 2u);
    EXPECT_EQ(store.records[0], before.records[0]);
    EXPECT_EQ(store.records[1], before.records[2]);

    // A store that does not verify is left alone.
    records::TemplateDatabase foreign = before;
    // The store is verified against the reader given, here a fresh id, so the refusal is the store
    // sentence, not "not saved", and nothing is removed.
    EXPECT_EQ(remove_secugen_enrollment(foreign, uuid_v4(), secugen_enrollment_reference(id)),
              refused(kTemplateStoreNotVerifiedSentence));
    EXPECT_EQ(foreign, before);
}

// Enrollment.

TEST(SecugenEnroll, DecisionTable) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        // Each pair is given to add_match_rule, so those two labels compare as matching; c1 and c2
        // are the two enrollment captures. A case with no c1/c2 rule makes the captures differ.
        std::vector<std::pair<const char*, const char*>> rules;
        // The reference of this stored record, or -1 for a new one.
        int duplicate_of;
        std::optional<std::string> sentence;
    };
    // Worked cases: both captures matching rx at index 1 report rx's reference as a duplicate.
    // Captures matching different records, or only one capture matching, are inconsistent. One
    // capture matching two records is ambiguous. With no match, the new record is appended.
    const Case cases[] = {
        {"both captures match record X: duplicate",
         {"w", "rx", "z"},
         {{"c1", "c2"}, {"c1", "rx"}, {"c2", "rx"}},
         1,
         std::nullopt},
        {"X and Y",
         {"rx", "ry"},
         {{"c1", "c2"}, {"c1", "rx"}, {"c2", "ry"}},
         -1,
         std::string(kInconsistentEnrollmentSentence)},
        {"X and nothing",
         {"rx", "ry"},
         {{"c1", "c2"}, {"c1", "rx"}},
         -1,
         std::string(kInconsistentEnrollmentSentence)},
        {"nothing and Y",
         {"rx", "ry"},
         {{"c1", "c2"}, {"c2", "ry"}},
         -1,
         std::string(kInconsistentEnrollmentSentence)},
        {"the captures differ", {"rx"}, {}, -1, std::string(kCapturesDifferSentence)},
        {"one capture matches two records",
         {"rx", "w", "ry"},
         {{"c1", "c2"}, {"c1", "rx"}, {"c1", "ry"}},
         -1,
         std::string(kAmbiguousMatchSentence)},
        {"nothing matched: appended", {"rx", "ry"}, {{"c1", "c2"}}, -1, std::nullopt},
        {"nothing matched in an empty store: appended", {}, {{"c1", "c2"}}, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const auto store = store_of(c.stored);
        // Empty cases write no file, so file_before is none, and a refusal must still leave no
        // file.
        if (!c.stored.empty())
            b.put(store);
        const auto file_before = b.file();
        for (const auto& [first, second] : c.rules)
            b.standin.add_match_rule(first, second, 1);
        b.touches("c1", "c2");

        // Finger 4 differs from enroll's default, so the check on added.finger shows the given
        // finger is what gets stored.
        const auto got = b.enroll(store, 4);
        // The scanning flag is cleared on every path: refusal, duplicate and append.
        EXPECT_FALSE(b.desktop->cancel_generation->scanning);
        if (c.sentence) {
            EXPECT_EQ(got, refused(*c.sentence));
            EXPECT_EQ(b.file(), file_before);
        } else if (c.duplicate_of >= 0) {
            // A duplicate returns the existing record's reference with duplicate_enrollment set,
            // and writes nothing.
            EXPECT_EQ(got,
                      (records::EnrollmentResult{
                          secugen_enrollment_reference(store.records[c.duplicate_of].id), true}));
            EXPECT_EQ(b.file(), file_before);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_FALSE(got->duplicate_enrollment);
            auto after = b.load();
            ASSERT_TRUE(after) << after.error();
            ASSERT_EQ(after->records.size(), store.records.size() + 1);
            // The earlier records come first, unchanged and in order; the new record is the last
            // one.
            EXPECT_TRUE(
                std::equal(store.records.begin(), store.records.end(), after->records.begin()));
            const records::TemplateRecord& added = after->records.back();
            EXPECT_EQ(got->reference, secugen_enrollment_reference(added.id));
            EXPECT_EQ(added.finger, 4);
            // The stored template is the first capture's.
            EXPECT_EQ(added.bytes, template_of("c1"));
            // Both captures were asked with the finger and the enrollment quality.
            for (const auto& e : b.standin.calls(SGFAKE_GET_IMAGE_EX))
                EXPECT_EQ(e.args[1], kSecugenEnrollQuality);
        }
    }
}

// The store allows 1000 records. With 999 stored, enrolling succeeds and makes 1000; with 1000
// stored, enrolling is refused with the limit sentence.
TEST(SecugenEnroll, TheThousandthRecordIsTheLast) {
    std::vector<std::string> labels;
    for (int i = 0; i < 999; ++i)
        labels.push_back("r" + std::to_string(i));
    {
        Bench b;
        const auto store = store_of(labels);
        b.touches("new", "new");
        const auto got = b.enroll(store);
        ASSERT_TRUE(got) << got.error();
        auto after = b.load();
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(after->records.size(), 1000u);
        // Both captures were compared with all 999 records, and with each other.
        EXPECT_EQ(b.standin.calls(SGFAKE_MATCH_TEMPLATE).size(), 1u + 2 * 999);
    }
    {
        Bench b;
        labels.push_back("r999");
        const auto store = store_of(labels);
        b.put(store);
        const auto file_before = b.file();
        b.touches("new", "new");
        // With 1000 records the limit refuses the enrollment, and the file on disk is unchanged.
        EXPECT_EQ(b.enroll(store), refused(kEnrollmentLimitSentence));
        EXPECT_EQ(b.file(), file_before);
    }
}

// The checks run after the reader is opened, in a fixed order: the store, then the serial, then
// the finger. The first case fails all three and gets the store sentence; the second fails the
// last two and gets the serial sentence.
TEST(SecugenEnroll, ChecksRunInOrderAfterTheReaderIsOpened) {
    struct Case {
        const char* name;
        records::TemplateDatabase store;
        std::optional<std::string> serial;
        std::uint8_t finger;
        std::string sentence;
    };
    auto foreign = store_of({"a"});
    foreign.device = uuid_v4();
    const Case cases[] = {
        {"a foreign store before everything", foreign, std::nullopt, 0,
         std::string(kTemplateStoreNotVerifiedSentence)},
        {"no serial before the finger", store_of({}), std::nullopt, 0,
         std::string(kSecugenSerialRequiredSentence)},
        {"finger 0", store_of({}), kSerial, 0, std::string(kChooseFingerSentence)},
        {"finger 11", store_of({}), kSerial, 11, std::string(kChooseFingerSentence)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        auto setup = b.setup;
        setup.expected_serial = c.serial;
        EXPECT_EQ(b.enroll(c.store, c.finger, setup), refused(c.sentence));
        // Each refusal comes after exactly one open of the device and before any capture, and
        // libsgfplib is no longer loaded afterwards.
        EXPECT_EQ(b.standin.calls(SGFAKE_OPEN_DEVICE).size(), 1u);
        EXPECT_TRUE(b.standin.calls(SGFAKE_GET_IMAGE_EX).empty());
        EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_SGFPLIB));
    }
}

TEST(SecugenEnroll, EachRecheckFailureLeavesTheFileUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string sentence;
    };
    const Case cases[] = {
        {"the generation moved before the save",
         [](Bench& b) {
             // Moving the generation at the first comparison happens after enroll captured the
             // generation, so only the save's re-check can notice it.
             b.standin.on_call([&b](const sgfake_entry& e) {
                 if (e.call == SGFAKE_MATCH_TEMPLATE)
                     b.desktop->workspace_generation->store(9);
             });
         },
         std::string(core::kGenerationMovedSentence)},
        {"the session changed",
         [](Bench& b) {
             b.workspace.serve_session(
                 session_json("owner", "55555555-5555-4555-8555-555555555555"));
         },
         std::string(core::kSessionChangedSentence)},
        {"not the owner",
         [](Bench& b) {
             // capture_session picks up the staff session, so the session itself matches and the
             // refusal comes only from the role.
             b.workspace.serve_session(session_json("staff"));
             b.capture_session();
         },
         std::string(core::kOwnerOnlySentence)},
        {"the generation moved while the workspace answered",
         [](Bench& b) {
             // The generation moves while the workspace is answering the session request, so the
             // re-check must read the generation again after that answer.
             b.workspace.route("GET", "/api/vkm/v1/session", [&b](const test::RecordedRequest&) {
                 b.desktop->workspace_generation->fetch_add(1);
                 return test::FakeReply::json(200, session_json());
             });
         },
         std::string(core::kGenerationMovedSentence)},
        {"the storage lock is broken", [](Bench& b) { b.desktop->protected_folder.poison(); },
         protected_storage_busy()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // One stored record that c1 does not match, so the enrollment reaches the save, where the
        // arranged failure stops it.
        const auto store = store_of({"rx"});
        b.put(store);
        const auto file_before = b.file();
        ASSERT_TRUE(file_before);
        c.arrange(b);
        b.touches("c1", "c1");
        EXPECT_EQ(b.enroll(store), refused(c.sentence));
        // Every re-check failure leaves the file's bytes exactly as put wrote them.
        EXPECT_EQ(b.file(), file_before);
        EXPECT_FALSE(b.desktop->cancel_generation->scanning);
    }
}

TEST(SecugenEnroll, ACancelBetweenTheCapturesWritesNothing) {
    Bench b;
    // The cancel counter rises as the first template is made, so the second capture never produces
    // a template and nothing is saved.
    b.standin.on_call([&b](const sgfake_entry& e) {
        if (e.call == SGFAKE_CREATE_TEMPLATE)
            b.desktop->cancel_generation->counter.fetch_add(1);
    });
    b.touches("c1", "c1");
    EXPECT_EQ(b.enroll(store_of({})), refused(kScanCancelledSentence));
    EXPECT_EQ(b.standin.calls(SGFAKE_CREATE_TEMPLATE).size(), 1u);
    EXPECT_FALSE(b.file());
}

TEST(SecugenEnroll, ACancelAfterTheSaveIsReportedAndTheRecordStays) {
    Bench b;
    // The workspace's answer to the save's session check arrives with a cancel of the scan.
    b.workspace.route("GET", "/api/vkm/v1/session", [&b](const test::RecordedRequest& r) {
        b.desktop->cancel_generation->counter.fetch_add(1);
        EXPECT_TRUE(b.workspace.carries_session(r));
        return test::FakeReply::json(200, session_json());
    });
    b.touches("c1", "c1");
    EXPECT_EQ(b.enroll(store_of({})), refused(kScanCancelledSentence));
    auto after = b.load();
    ASSERT_TRUE(after) << after.error();
    ASSERT_EQ(after->records.size(), 1u);
    EXPECT_EQ(after->records[0].bytes, template_of("c1"));
}

TEST(SecugenEnroll, AReaderListingWaitsForTheSaveToFinish) {
    Bench b;
    std::atomic<bool> listed{false};
    std::atomic<bool> listed_during_recheck{false};
    std::optional<SecugenListing> listing;
    std::thread lister;
    // A listing thread starts inside the save's session answer. After 50 ms of real time, listed
    // must still be false, so enumerate_secugen_devices has not finished while the re-check is in
    // progress.
    b.workspace.route("GET", "/api/vkm/v1/session", [&](const test::RecordedRequest&) {
        lister = std::thread([&] {
            listing = enumerate_secugen_devices();
            listed = true;
        });
        std::this_thread::sleep_for(50ms);
        listed_during_recheck = listed.load();
        return test::FakeReply::json(200, session_json());
    });
    b.touches("c1", "c1");
    const auto got = b.enroll(store_of({}));
    ASSERT_TRUE(got) << got.error();
    // Joinable only if the route ran, which shows that the save really asked for the session.
    ASSERT_TRUE(lister.joinable());
    lister.join();
    EXPECT_FALSE(listed_during_recheck);
    ASSERT_TRUE(listing && *listing);
    // The listing, taken after the save, sees the one reader the Bench attached.
    EXPECT_EQ((*listing)->size(), 1u);
    EXPECT_TRUE(b.file());
}

TEST(SecugenEnroll, OneScanAtATimeAndABrokenRuntimeLock) {
    Bench b;
    {
        // While another claim holds the scan slot, both enroll and identify refuse; the slot is
        // released when the block ends.
        auto other = claim_scan_slot(b.desktop->cancel_generation);
        ASSERT_TRUE(other);
        EXPECT_EQ(b.enroll(store_of({})), refused(kScanAlreadyRunningSentence));
        EXPECT_EQ(b.identify(store_of({"a"})), refused(kScanAlreadyRunningSentence));
    }
    Poisonable<SecugenRuntimeLockState> broken;
    broken.poison();
    // With a broken runtime lock, the enrollment refuses before any runtime call is logged, and
    // scanning stays cleared.
    b.options.access.lock = &broken;
    EXPECT_EQ(b.enroll(store_of({})), refused(kSecugenRuntimeUnavailableSentence));
    EXPECT_TRUE(b.standin.log().empty());
    EXPECT_FALSE(b.desktop->cancel_generation->scanning);
}

// Identification.

TEST(SecugenIdentify, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> stored;
        const char* touch;
        bool attached;
        std::optional<std::string> serial;
        std::expected<int, std::string> matched;  // index of the record
    };
    const Case cases[] = {
        {"the middle record", {"a", "b", "c"}, "b", true, kSerial, 1},
        {"no record matches",
         {"a", "b"},
         "z",
         true,
         kSerial,
         refused(fingerprint_not_recognized())},
        {"empty store", {}, "a", true, kSerial, refused(kNoEnrollmentsSentence)},
        {"empty store, no reader", {}, "a", false, kSerial, refused(kDisconnected)},
        {"no serial saved",
         {"a"},
         "a",
         true,
         std::nullopt,
         refused(kSecugenSerialRequiredSentence)},
        {"a finger stored twice",
         {"a", "b", "a"},
         "a",
         true,
         kSerial,
         refused(kAmbiguousMatchSentence)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // Detaching index 2 leaves the setup's reader index with nothing behind it.
        if (!c.attached)
            b.standin.detach(2);
        const auto store = store_of(c.stored);
        // Quality 60 for identification touches, unlike 80 for enrollment.
        b.standin.add_touch(b.clock.monotonic() + 100ms, c.touch, 60);
        auto setup = b.setup;
        setup.expected_serial = c.serial;
        const auto got = b.identify(store, setup);
        if (c.matched) {
            EXPECT_EQ(got, (records::EnrollmentResult{
                               secugen_enrollment_reference(store.records[*c.matched].id), false}));
            // The capture was for finger 0 at the identification quality; every record compared.
            const auto captures = b.standin.calls(SGFAKE_GET_IMAGE_EX);
            ASSERT_FALSE(captures.empty());
            EXPECT_EQ(captures[0].args[1], kSecugenIdentifyQuality);
            // Identification makes its template for finger 0.
            EXPECT_EQ(b.standin.calls(SGFAKE_CREATE_TEMPLATE).at(0).args[0], 0u);
            // In "the middle record", a match at index 1 still compares all three records, because
            // a second match would make the result ambiguous.
            EXPECT_EQ(b.standin.calls(SGFAKE_MATCH_TEMPLATE).size(), store.records.size());
        } else {
            EXPECT_EQ(got, std::unexpected(c.matched.error()));
        }
        EXPECT_FALSE(b.file());
        EXPECT_FALSE(b.desktop->cancel_generation->scanning);
        EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_SGFPLIB));
    }
}

TEST(SecugenSearch, TheCancelIsTestedBeforeEachComparison) {
    Bench b;
    const auto store = store_of({"a", "b", "c"});
    // The cancel counter rises during the first comparison, and the cancel is tested before each
    // comparison, so only one comparison runs.
    b.standin.on_call([&b](const sgfake_entry& e) {
        if (e.call == SGFAKE_MATCH_TEMPLATE)
            b.desktop->cancel_generation->counter.fetch_add(1);
    });
    b.standin.add_touch(b.clock.monotonic() + 100ms, "a", 60);
    EXPECT_EQ(b.identify(store), refused(kScanCancelledSentence));
    EXPECT_EQ(b.standin.calls(SGFAKE_MATCH_TEMPLATE).size(), 1u);
}

TEST(SecugenSearch, TheDeadlineEndsALongSearch) {
    Bench b;
    std::vector<std::string> labels;
    for (int i = 0; i < 10; ++i)
        labels.push_back("r" + std::to_string(i));
    const auto store = store_of(labels);
    // Each comparison takes two seconds; the capture took one.
    b.standin.on_call([&b](const sgfake_entry& e) {
        if (e.call == SGFAKE_MATCH_TEMPLATE)
            b.clock.advance(2s);
    });
    // The capture ends 1 s in, when the touch arrives, and each comparison then moves the clock 2
    // s.
    b.standin.add_touch(b.clock.monotonic() + 1s, "z", 60);
    EXPECT_EQ(b.identify(store), refused(kScanTimedOutSentence));
    // 1 s + 5 × 2 s = 11 s < 12 s, then 13 s: the seventh comparison never runs.
    EXPECT_EQ(b.standin.calls(SGFAKE_MATCH_TEMPLATE).size(), 6u);
}

}  // namespace
}  // namespace bv::readers
