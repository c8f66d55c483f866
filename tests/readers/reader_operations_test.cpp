#include "readers/reader_operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/storage.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/wbf.hpp"
#include "secugen_standin.hpp"
#include "winbio_script.hpp"
#include "winbio_simulator.hpp"

namespace bv::readers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::WinBioGuid;
using test::SecugenStandIn;
using test::session_json;
using test::StandInReader;

const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost) + "/";
constexpr const char* kOrg = "44444444-4444-4444-8444-444444444444";
constexpr const char* kSecugenReader = "66666666-6666-4666-8666-666666666666";
constexpr const char* kBranch = "33333333-3333-4333-8333-333333333333";
constexpr const char* kSerial = "H58200012345";

constexpr platform::WinBioUnitId kUnit = 7;
constexpr platform::WinBioUnitId kSystemUnit = 3;
// Holds the same digits as the database id in the wbf config below, so that config names this
// scripted database.
constexpr WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
constexpr WinBioGuid kKnownTemplate{
    0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x7d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
// "wbf-" followed by kKnownTemplate's fields in hex, in order; identifying the scripted template
// must answer exactly this reference.
const std::string kKnownReference = "wbf-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";

// Dereferences without a check, so it is only for literals that parse.
Uuid id_of(const char* text) {
    return *parse_uuid(text);
}

records::TemplateBytes template_of(std::string_view label) {
    const auto bytes = SecugenStandIn::template_for(label);
    records::TemplateBytes out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Builds the value the blocking calls return on refusal, so a refusal compares directly with
// EXPECT_EQ.
std::unexpected<std::string> refused(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// A signed-in owner, a real protected folder, the scripted framework with a private-pool unit
// holding one enrolled finger, and a stand-in SecuGen reader at USB index 2; the captures, the
// re-checks and the stand-in all read one fake clock.
struct Bench : test::SignedInDesktop {
    Bench()
        : SignedInDesktop({.session = session_json(),
                           .cancel_biometric = wbf_cancel_port(platform::winbio_simulator())}) {
        // A private-pool unit with one database and one template labelled right-thumb, which
        // touches can match.
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabase);
        script.add_template(kUnit, kDatabase, kKnownTemplate, "right-thumb");
        // Clears the setup's own calls, so tests see only the calls their operation made.
        script.clear_calls();
        // USB index 2 and this serial match the secugen setup below.
        standin.attach(2, StandInReader{.device_id = 2, .serial = kSerial});
        sign_in(*window);
        // The session must pass a workspace check with organization write. On failure the session
        // stays default and the EXPECT reports it.
        auto checked = core::check_workspace_session(*window, desktop->http_client,
                                                     core::kOrganizationWrite, clock);
        EXPECT_TRUE(checked);
        if (checked)
            session = checked->session;
        drivers.secugen.timing = {&clock,
                                  [this](std::chrono::milliseconds d) { clock.advance(d); }};
        drivers.clock = &clock;
    }

    core::WriteRecheck recheck() const {
        // Captures the workspace generation now; if it moves before the write, the guarded save
        // refuses.
        return core::WriteRecheck{window, core::capture_workspace_generation(*desktop), session};
    }

    // A SecuGen store with one record per label, finger 1.
    records::TemplateDatabase store_of(const std::vector<std::string>& labels) const {
        records::TemplateDatabase store{1, id_of(kSecugenReader), {}};
        for (const auto& label : labels)
            store.records.push_back({uuid_v4(), 1, template_of(label)});
        return store;
    }

    std::string key() const { return secugen_enrollments_key(id_of(kOrg), id_of(kSecugenReader)); }

    // Saves the store under the storage lock with the text serializer. The asserts end the test if
    // the lock or the save fails.
    void put(const records::TemplateDatabase& store) {
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_record(*held, *credentials, key(), store,
                                                [](const records::TemplateDatabase& s) {
                                                    return std::expected<std::string, std::string>(
                                                        records::write_template_database_text(s));
                                                }));
    }

    // The record file's raw bytes, or nullopt when it does not exist, so byte equality proves
    // nothing was rewritten.
    std::optional<std::string> file() const {
        std::ifstream in(core::protected_record_path(folder, key()), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::FakeClock clock;
    test::WinBioScript script;
    SecugenStandIn standin{clock};
    // The framework driver uses the simulator table that script controls.
    ReaderDrivers drivers{.winbio = &platform::winbio_simulator()};
    std::shared_ptr<test::FakeWindow> window =
        std::make_shared<test::FakeWindow>("main", kWorkspace);
    records::Session session;

    records::ReaderConfig wbf{id_of("55555555-5555-4555-8555-555555555555"), id_of(kBranch), kUnit,
                              id_of("00112233-4455-6677-8899-aabbccddeeff")};
    records::SecugenSetup secugen{id_of(kSecugenReader), id_of(kBranch), 2, kSerial};
    records::TerminalSetup terminal{id_of("77777777-7777-4777-8777-777777777777"),
                                    id_of(kBranch),
                                    "192.0.2.10",
                                    "operator",
                                    "not-a-real-password",
                                    std::nullopt,
                                    std::nullopt,
                                    records::SubjectType::member};
};

// ---------------------------------------------------------------------------------------------
// Routing.

TEST(ReaderOperations, RefusalsTouchNoDeviceStoreOrSlot) {
    // Terminal profiles are refused for every operation, with or without a store. SecuGen profiles
    // are refused when no store is given.
    enum class Op { enroll, identify, remove };
    struct Case {
        const char* name;
        Op op;
        bool terminal;  // else the SecuGen reader
        bool with_store;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"enroll on a terminal", Op::enroll, true, false, kTerminalEnrollSentence},
        {"enroll on a terminal, a store given", Op::enroll, true, true, kTerminalEnrollSentence},
        {"identify on a terminal", Op::identify, true, false, kTerminalIdentifySentence},
        {"identify on a terminal, a store given", Op::identify, true, true,
         kTerminalIdentifySentence},
        {"remove on a terminal", Op::remove, true, false, kTerminalRemoveSentence},
        {"remove on a terminal, a store given", Op::remove, true, true, kTerminalRemoveSentence},
        {"enroll on SecuGen without a store", Op::enroll, false, false,
         kEnrollmentStoreUnavailableSentence},
        {"identify on SecuGen without a store", Op::identify, false, false,
         kEnrollmentStoreUnavailableSentence},
        {"remove on SecuGen without a store", Op::remove, false, false,
         kEnrollmentStoreUnavailableSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const auto stored = b.store_of({"a", "b"});
        b.put(stored);
        const auto before = b.file();
        ASSERT_TRUE(before);
        // No operation below may add a workspace request, so a refusal must come before any
        // session check.
        const auto requests_before = b.workspace.requests().size();
        const records::ReaderProfile profile =
            c.terminal ? records::ReaderProfile{b.terminal} : records::ReaderProfile{b.secugen};
        std::optional<records::TemplateDatabase> store;
        if (c.with_store)
            store = stored;
        std::expected<void, std::string> got;
        switch (c.op) {
            case Op::enroll:
                if (auto r = enroll_blocking(profile, 3, b.desktop, store, b.recheck(), b.drivers);
                    !r)
                    got = std::unexpected(r.error());
                break;
            case Op::identify:
                if (auto r = identify_blocking(profile, b.desktop, store, b.drivers); !r)
                    got = std::unexpected(r.error());
                break;
            case Op::remove:
                // The reference is a real stored record, so a SecuGen refusal comes from the
                // missing store, not from an unknown reference.
                got = remove_enrollment_blocking(profile, profile_device_id(profile),
                                                 secugen_enrollment_reference(stored.records[0].id),
                                                 b.desktop, store, b.recheck(), b.drivers);
                break;
        }
        EXPECT_EQ(got, refused(c.sentence));
        EXPECT_TRUE(b.script.call_names().empty());
        EXPECT_TRUE(b.standin.log().empty());
        EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_SGFPLIB));
        EXPECT_EQ(b.file(), before);
        EXPECT_EQ(b.workspace.requests().size(), requests_before);
        // Counter 0 and no scanning flag show that no scan was claimed.
        EXPECT_EQ(b.desktop->cancel_generation->counter.load(), 0u);
        EXPECT_FALSE(b.desktop->cancel_generation->scanning);
    }
}

TEST(ReaderOperations, AReaderConfigGoesToTheFramework) {
    Bench b;
    // A scripted touch of right-thumb matches the enrolled template, so identify returns its
    // reference.
    b.script.touch({.finger = "right-thumb"});
    auto found = identify_blocking(b.wbf, b.desktop, std::nullopt, b.drivers);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->reference, kKnownReference);
    EXPECT_FALSE(found->duplicate_enrollment);
    EXPECT_TRUE(b.standin.log().empty());

    // Removal passes the re-check and deletes the template from the unit's database.
    auto removed = remove_enrollment_blocking(b.wbf, b.wbf.device_id, kKnownReference, b.desktop,
                                              std::nullopt, b.recheck(), b.drivers);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_TRUE(b.script.templates(kUnit, kDatabase).empty());
    EXPECT_TRUE(b.standin.log().empty());
}

TEST(ReaderOperations, ASecugenReaderGoesToItsRuntimeAndStore) {
    Bench b;
    const auto store = b.store_of({"a", "b"});
    b.put(store);
    // A touch matching template b arrives after 100 ms of fake time, so identify picks the second
    // record.
    b.standin.add_touch(b.clock.monotonic() + 100ms, "b", 80);
    auto found = identify_blocking(b.secugen, b.desktop, store, b.drivers);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->reference, secugen_enrollment_reference(store.records[1].id));
    EXPECT_TRUE(b.script.call_names().empty());

    // Enrollment consumes two touches of a new template c, 100 ms apart.
    b.standin.add_touch(b.clock.monotonic() + 100ms, "c", 80);
    b.standin.add_touch(b.clock.monotonic() + 200ms, "c", 80);
    auto enrolled = enroll_blocking(b.secugen, 4, b.desktop, store, b.recheck(), b.drivers);
    ASSERT_TRUE(enrolled) << enrolled.error();
    EXPECT_FALSE(enrolled->duplicate_enrollment);
    auto saved = load_template_database(*b.desktop, b.session, b.secugen.device_id);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->records.size(), 3u);
    // The new record is appended after a and b, and its reference is what enroll returned.
    EXPECT_EQ(secugen_enrollment_reference(saved->records[2].id), enrolled->reference);
    EXPECT_TRUE(b.script.call_names().empty());
}

// ---------------------------------------------------------------------------------------------
// SecuGen removal.

TEST(ReaderOperations, SecugenRemovalSavesThroughTheGuardedSaveOnly) {
    Bench b;
    const auto store = b.store_of({"a", "b", "c"});
    b.put(store);
    const auto requests_before = b.workspace.requests().size();
    // Removes the middle of three records; the saved store keeps the other two in order.
    auto removed = remove_enrollment_blocking(b.secugen, b.secugen.device_id,
                                              secugen_enrollment_reference(store.records[1].id),
                                              b.desktop, store, b.recheck(), b.drivers);
    ASSERT_TRUE(removed) << removed.error();
    auto saved = load_template_database(*b.desktop, b.session, b.secugen.device_id);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->records.size(), 2u);
    EXPECT_EQ(saved->records[0].id, store.records[0].id);
    EXPECT_EQ(saved->records[1].id, store.records[2].id);
    // No runtime, no scan claim; the session was confirmed with the workspace before the write.
    EXPECT_TRUE(b.standin.log().empty());
    EXPECT_FALSE(SecugenStandIn::loaded(SGFAKE_SGFPLIB));
    EXPECT_FALSE(b.desktop->cancel_generation->scanning);
    // More requests than before show that the session was rechecked with the workspace before the
    // save.
    EXPECT_GT(b.workspace.requests().size(), requests_before);
}

TEST(ReaderOperations, SecugenRemovalFailuresSaveNothing) {
    struct Case {
        const char* name;
        // Arranges the failure; answers the reference to remove.
        std::function<std::string(Bench&, const records::TemplateDatabase&)> arrange;
        std::string sentence;
    };
    const Case cases[] = {
        {"an unknown reference",
         [](Bench&, const records::TemplateDatabase&) {
             return secugen_enrollment_reference(uuid_v4());
         },
         std::string(kEnrollmentNotSavedSentence)},
        {"a reference of another driver",
         [](Bench&, const records::TemplateDatabase&) { return kKnownReference; },
         std::string(kEnrollmentNotSavedSentence)},
        {"the generation moved (signed out)",
         [](Bench& b, const records::TemplateDatabase& s) {
             b.desktop->workspace_generation->fetch_add(1);
             return secugen_enrollment_reference(s.records[0].id);
         },
         std::string(core::kGenerationMovedSentence)},
        {"the generation moved while the workspace answered",
         [](Bench& b, const records::TemplateDatabase& s) {
             // Replaces the session route so the generation moves while the workspace is
             // answering, after any check made before the request.
             b.workspace.route("GET", "/api/vkm/v1/session", [&b](const test::RecordedRequest&) {
                 b.desktop->workspace_generation->fetch_add(1);
                 return test::FakeReply::json(200, session_json());
             });
             return secugen_enrollment_reference(s.records[0].id);
         },
         std::string(core::kGenerationMovedSentence)},
        {"the storage lock is broken",
         [](Bench& b, const records::TemplateDatabase& s) {
             // A poisoned lock makes the store unreachable, and the refusal uses
             // protected_storage_busy's sentence.
             b.desktop->protected_folder.poison();
             return secugen_enrollment_reference(s.records[0].id);
         },
         protected_storage_busy()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        const auto store = b.store_of({"a", "b"});
        b.put(store);
        const auto before = b.file();
        ASSERT_TRUE(before);
        // The re-check is captured before the failure is arranged, as a command would.
        const auto recheck = b.recheck();
        const std::string reference = c.arrange(b, store);
        EXPECT_EQ(remove_enrollment_blocking(b.secugen, b.secugen.device_id, reference, b.desktop,
                                             store, recheck, b.drivers),
                  refused(c.sentence));
        EXPECT_EQ(b.file(), before);
        EXPECT_TRUE(b.standin.log().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The reader list.

TEST(ReaderOperations, ListTakesWhicheverSideAnswers) {
    // For each pair of working or failing sides, the list must hold whichever side answered, and
    // only both failing is an error.
    struct Case {
        const char* name;
        bool framework_works;
        bool secugen_works;
    };
    const Case cases[] = {
        {"both fail", false, false},
        {"only the framework answers", true, false},
        {"only SecuGen answers", false, true},
        {"both answer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // A system-pool unit first: the list keeps it, in the framework's order.
        b.script.edit([](test::winbio::State& s) { s.units.clear(); });
        b.script.add_unit(test::make_unit(kSystemUnit, platform::kWinBioPoolSystem, u"Laptop",
                                          u"Sign-in sensor", u"Built in"));
        b.script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        // With the Bench's reader at index 2, SecuGen answers indexes 0 and 2 in index order.
        b.standin.attach(0, StandInReader{.device_id = 0, .serial = "H58200000001"});
        if (!c.framework_works)
            b.script.force(test::winbio::Call::enum_biometric_units, 0x80098008);
        if (!c.secugen_works)
            b.drivers.secugen.access.places =
                SecugenPlaces{"/nonexistent/bin/program", "/nonexistent"};

        std::vector<records::ReaderDescription> expected;
        if (c.framework_works) {
            // The expectation comes from a direct enumeration; the calls are cleared afterwards so
            // they do not mix with the list call's.
            auto units = enumerate_wbf_units(*b.drivers.winbio);
            ASSERT_TRUE(units);
            ASSERT_EQ(units->size(), 2u);
            expected = *units;
            b.script.clear_calls();
        }
        if (c.secugen_works)
            for (std::uint32_t index : {0u, 2u})
                expected.push_back(secugen_reader_description(index));

        const auto got = list_readers_blocking(b.drivers);
        if (!c.framework_works && !c.secugen_works) {
            EXPECT_EQ(got, refused(kReaderDiscoverySentence));
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, expected);
        if (c.framework_works) {
            // The first entry is the system-pool unit, so the list keeps it rather than filtering
            // to private units.
            EXPECT_FALSE(got->front().private_pool);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Cancellation through the shared state.

TEST(ReaderOperations, ACancelEndsABlockedFrameworkWait) {
    Bench b;
    // Identify runs on another thread and blocks in the framework until cancelled.
    auto running = std::async(std::launch::async, [&b] {
        return identify_blocking(b.wbf, b.desktop, std::nullopt, b.drivers);
    });
    // Waits until the script reports the call blocked, so the cancel hits a wait already in
    // progress.
    ASSERT_TRUE(b.script.wait_until_blocked());
    ASSERT_TRUE(b.desktop->cancel_biometric);
    // Cancels through the port the Bench built from the simulator, acting on the desktop's current
    // framework session.
    b.desktop->cancel_biometric(*b.desktop->wbf_session);
    EXPECT_EQ(running.get(), refused(kWbfCancelledSentence));
    // No session may stay open after the cancelled identify returns.
    EXPECT_EQ(b.script.open_sessions(), 0u);
}

TEST(ReaderOperations, ACancelEndsASecugenCapture) {
    Bench b;
    const auto store = b.store_of({"a"});
    // No finger arrives; the cancel comes while the capture waits for one.
    b.standin.on_call([&b](const sgfake_entry& e) {
        if (e.call == SGFAKE_GET_IMAGE_EX)
            b.desktop->cancel_generation->counter.fetch_add(1);
    });
    EXPECT_EQ(identify_blocking(b.secugen, b.desktop, store, b.drivers),
              refused(kScanCancelledSentence));
    // Exactly one image request shows the capture stopped right after the cancel; the scanning
    // flag is cleared on the way out.
    EXPECT_EQ(b.standin.calls(SGFAKE_GET_IMAGE_EX).size(), 1u);
    EXPECT_FALSE(b.desktop->cancel_generation->scanning);
}

}  // namespace
}  // namespace bv::readers
