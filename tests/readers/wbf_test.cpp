/*
 * Tests the reader layer against the scripted framework simulator. It turns template GUIDs into
 * wbf- references and back, maps result codes to sentences, and runs open, identify, enroll,
 * delete, cancel and unit listing. The fixture serves a workspace session and its cookie, adds one
 * private-pool unit with its database and one known template, and queues the GUID the next commit
 * will create. Every operation keeps its open session in the desktop's wbf_session slot. The tests
 * check the recorded call sequence, that the slot is empty afterwards, and that writes go through
 * a WriteRecheck captured before them.
 */
#include "readers/wbf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/session.hpp"
#include "fake_clock.hpp"
#include "fake_window.hpp"
#include "identity.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/winbio_simulator.hpp"
#include "winbio_script.hpp"

namespace bv::readers {
namespace {

using nlohmann::json;
using platform::HResult;
using platform::WinBioGuid;
using test::winbio::Call;
using test::winbio::Touch;

const std::string kWorkspace = "https://" + std::string(identity::kWorkspaceHost) + "/";
// Fixed time in epoch milliseconds; the fixture's clock starts one minute before it.
constexpr std::int64_t kNowMs = 1'797'156'000'000;  // 2026-12-13T10:00:00Z

// The unit every scripted call targets; it shows as units=[7] in OpenSession and unit=7 in
// EnrollBegin and DeleteTemplate.
constexpr platform::WinBioUnitId kUnit = 7;
// The private database "00112233-4455-6677-8899-aabbccddeeff" as the framework knows it.
constexpr WinBioGuid kDatabase{
    0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
// kDatabase as guid_text prints it (braced, dashed and lowercase), the form found in the recorded
// OpenSession call.
const std::string kDatabaseText = "{00112233-4455-6677-8899-aabbccddeeff}";
// A template already enrolled, and the one the next enrollment creates.
constexpr WinBioGuid kKnownTemplate{
    0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x8c, 0x7d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
// The reference form is wbf- followed by the 32 lowercase hex digits of data1, data2, data3 and
// data4 in order. So data1 0x0a1b2c3d gives the first eight digits 0a1b2c3d.
const std::string kKnownReference = "wbf-0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";
constexpr WinBioGuid kNewTemplate{
    0xfedcba98, 0x7654, 0x4321, {0x90, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}};
// Derived from kNewTemplate the same way; a first enrollment must return it because SetUp queues
// that GUID for the commit.
const std::string kNewReference = "wbf-fedcba987654432190123456789abcde";

// The high bit is clear, so wbf_error treats it as success. As a capture result it asks for
// another capture: eleven of them precede the committing twelfth in
// EnrollmentCommitsOnTheTwelfthCapture.
constexpr HResult kMoreData = 0x00090001;

// Dereferences the parse result unchecked, so it is only for literals that are valid UUIDs.
Uuid uuid(std::string_view text) {
    return *parse_uuid(text);
}

// Unit and database match what SetUp scripts and the branch matches session_json, so operations
// with this config reach the known template.
records::ReaderConfig reader_config() {
    return records::ReaderConfig{
        .device_id = uuid("55555555-5555-4555-8555-555555555555"),
        .branch_id = uuid("33333333-3333-4333-8333-333333333333"),
        .unit_id = kUnit,
        .database_id = uuid("00112233-4455-6677-8899-aabbccddeeff"),
    };
}

// A session whose only branch is the config's branch_id, served by the fake workspace and read
// back by recheck.
json session_json() {
    return test::session_json({.branches = {"33333333-3333-4333-8333-333333333333"},
                               .expires_at = "2026-12-13T12:00:00+02:00"});
}

// Gives times copies of one call name, for runs such as twelve EnrollCapture calls in an expected
// list.
std::vector<std::string> repeat(const std::string& name, int times) {
    return std::vector<std::string>(static_cast<std::size_t>(times), name);
}

// Concatenates the parts in order into one expected call list.
std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Members are built in declaration order, so desktop gets the fake workspace client and a cancel
// port over the same simulator api.
class WbfTest : public ::testing::Test {
  protected:
    // Readies the workspace session and the scripted framework before each test. Enrollment
    // commits draw kNewTemplate from new_template_guids.
    void SetUp() override {
        fake.serve_session(session_json());
        // The cookie carries only the value: the name and equals sign are cut from the fake's
        // header by their length, and both flags are passed as true.
        window->set_cookies(std::vector<core::Cookie>{
            {"__Host-vkm_session",
             fake.session_cookie_header().substr(std::string("__Host-vkm_session=").size()), true,
             true}});
        script.add_unit(
            test::make_unit(kUnit, platform::kWinBioPoolPrivate, u"Vendor", u"Model", u"Sensor"));
        script.add_database(kUnit, kDatabase);
        // The known template is labelled right-thumb, so a touch with that finger matches it and a
        // left-index touch does not.
        script.add_template(kUnit, kDatabase, kKnownTemplate, "right-thumb");
        script.edit([](test::winbio::State& s) { s.new_template_guids.push_back(kNewTemplate); });
    }

    // Captures the desktop's current workspace generation together with the window and the
    // session. Enroll and delete check it before writing, so moving the generation after capture
    // makes it stale.
    core::WriteRecheck recheck() const {
        auto session = records::read_session_value(session_json());
        return core::WriteRecheck{window, core::capture_workspace_generation(*desktop), *session};
    }

    // True only when the lock is taken and the slot holds no session; a lock that cannot be taken
    // also reads as not empty.
    bool slot_is_empty() const {
        auto held = desktop->wbf_session->lock();
        return held && !(**held).has_value();
    }

    // The process-wide simulator. A test that builds its own WinBioScript, as UnitCounts does,
    // reads calls and results from that script.
    const platform::WinBioApi& api = platform::winbio_simulator();
    test::WinBioScript script;
    test::FakeWorkspace fake;
    test::FakeClock clock{kNowMs - 60'000};
    std::shared_ptr<test::FakeWindow> window =
        std::make_shared<test::FakeWindow>("main", kWorkspace);
    // The protected folder path does not exist. The cancel port over api is what
    // core::stop_reader_work uses to reach an open session.
    std::shared_ptr<core::Desktop> desktop = core::make_desktop(core::DesktopParts{
        fake.client(), core::ProtectedFolder{"/nonexistent"}, wbf_cancel_port(api), nullptr});
    records::ReaderConfig config = reader_config();
};

// ---------------------------------------------------------------------------------------------
// References, GUIDs and results.

TEST(WbfReference, ReadsOnlyTheDriversOwnForm) {
    // The hex digits of kKnownTemplate, reused with small changes to probe each parsing rule.
    const std::string digits = "0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d";
    struct Case {
        std::string reference;
        std::string expected;  // "" when it names kKnownTemplate
    };
    const std::string not_ours(kWbfNotAReferenceSentence);
    const std::string invalid(kWbfBadReferenceSentence);
    // Uppercase digits must parse to the same GUID: the body is read in either case while the
    // prefix is not.
    std::string upper = digits;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Only the exact lowercase wbf- prefix marks a reference as this driver's, so any other
    // prefix, or none, gives the not-a-reference sentence. After the prefix, anything but 32 hex
    // digits, and also the all-zero GUID, gives the bad-reference sentence.
    const Case cases[] = {
        {"wbf-" + digits, ""},
        {"wbf-" + upper, ""},
        {"WBF-" + digits, not_ours},
        {"Wbf-" + digits, not_ours},
        {"secugen-" + digits, not_ours},
        {"", not_ours},
        {"wbf-" + std::string(32, '0'), invalid},
        {"wbf-" + digits.substr(1), invalid},
        {"wbf-" + digits + "0", invalid},
        {"wbf-0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", invalid},
        {"wbf-{0a1b2c3d4e5f4a6b8c7d0e1f2a3b4c5d}", invalid},
        {"wbf-" + digits.substr(1) + "g", invalid},
        {"wbf-" + digits.substr(1) + " ", invalid},
        {"wbf-", invalid},
    };
    for (const auto& c : cases) {
        auto guid = parse_wbf_reference(c.reference);
        if (c.expected.empty()) {
            ASSERT_TRUE(guid) << c.reference;
            // Compares through guid_text, so a pass means all four GUID parts agree.
            EXPECT_EQ(test::winbio::guid_text(*guid), test::winbio::guid_text(kKnownTemplate))
                << c.reference;
        } else {
            ASSERT_FALSE(guid) << c.reference;
            EXPECT_EQ(guid.error(), c.expected) << c.reference;
        }
    }
}

TEST(WbfReference, GuidFormShowsTheUuidsDigits) {
    const Uuid database = uuid("00112233-4455-6677-8899-aabbccddeeff");
    // The first eight digits become data1, the next four data2 and the next four data3.
    // uuid_from_guid restores the same Uuid, so the conversion loses nothing.
    const WinBioGuid guid = guid_from_uuid(database);
    EXPECT_EQ(guid.data1, 0x00112233u);
    EXPECT_EQ(guid.data2, 0x4455u);
    EXPECT_EQ(guid.data3, 0x6677u);
    EXPECT_EQ(test::winbio::guid_text(guid), kDatabaseText);
    EXPECT_EQ(uuid_from_guid(guid), database);
    // The template GUID printed as a UUID has the same digits as its reference body, with dashes
    // added.
    EXPECT_EQ(uuid_from_guid(kKnownTemplate).to_string(), "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
}

TEST(WbfReference, EnrollmentReferenceNeedsATemplateGuid) {
    platform::WinBioIdentity identity;
    identity.type = platform::kWinBioIdTypeGuid;
    identity.value.template_guid = kKnownTemplate;
    // The second argument comes back as duplicate_enrollment, and the reference parses back to the
    // template it was made from.
    auto made = wbf_enrollment_reference(identity, true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->reference, kKnownReference);
    EXPECT_TRUE(made->duplicate_enrollment);
    EXPECT_EQ(test::winbio::guid_text(*parse_wbf_reference(made->reference)),
              test::winbio::guid_text(kKnownTemplate));

    // Null, wildcard, SID and an unlisted type 9 carry no template GUID, so each must give the
    // system-identity sentence.
    for (std::uint32_t type : {platform::kWinBioIdTypeNull, platform::kWinBioIdTypeWildcard,
                               platform::kWinBioIdTypeSid, 9u}) {
        identity.type = type;
        EXPECT_EQ(wbf_enrollment_reference(identity, false).error(), kWbfSystemIdentitySentence)
            << type;
    }
}

TEST(WbfError, MapsResults) {
    const std::string generic_head =
        "The installed reader driver could not complete this operation (0x";
    const std::string generic_tail = "). Check its vendor driver/private-pool setup.";
    const std::string database_head =
        "This program's fingerprint database could not be read or saved (0x";
    const std::string database_tail =
        "). Check its protected storage and the system's credential store.";
    struct Case {
        std::uint32_t result;
        std::string expected;  // "" for success
    };
    // Any result with the high bit clear succeeds, including kMoreData and 0x7fffffff. Three codes
    // have their own sentences, two get the database sentence and one the in-use sentence. Every
    // other failure gets the generic sentence with eight uppercase hex digits, so 0x8009800a reads
    // 8009800A.
    const Case cases[] = {
        {0x00000000u, ""},
        {0x00000001u, ""},
        {0x00090001u, ""},
        {0x7fffffffu, ""},
        {0x80098004u, std::string(kWbfCancelledSentence)},
        {0x80098008u, std::string(kWbfBadCaptureSentence)},
        {0x80098005u, std::string(kWbfNotRecognizedSentence)},
        {0x80098003u, generic_head + "80098003" + generic_tail},
        {0x80070006u, generic_head + "80070006" + generic_tail},
        {0x80000000u, generic_head + "80000000" + generic_tail},
        {0xffffffffu, generic_head + "FFFFFFFF" + generic_tail},
        {0x8009800au, generic_head + "8009800A" + generic_tail},
        // The private database this build keeps as the program's own protected record.
        {0x8007001Eu, database_head + "8007001E" + database_tail},
        {0x8007001Du, database_head + "8007001D" + database_tail},
        // Another copy of the program keeps that storage past the wait.
        {0x80070020u, "Another copy of Brelvanta Gym is using the protected storage. Try again."},
    };
    for (const auto& c : cases) {
        auto mapped = wbf_error(static_cast<HResult>(c.result));
        if (c.expected.empty()) {
            EXPECT_TRUE(mapped) << c.result;
        } else {
            ASSERT_FALSE(mapped) << c.result;
            EXPECT_EQ(mapped.error(), c.expected) << c.result;
        }
    }
}

TEST(WbfConfig, RefusesZeroUnitAndNilIds) {
    const std::string refused(kWbfConfigSentence);
    // The base config passes. Each copy below changes one field to a zero unit or a nil id, and
    // each must get the same config sentence.
    EXPECT_TRUE(validate_reader_config(reader_config()));
    auto zero_unit = reader_config();
    zero_unit.unit_id = 0;
    auto nil_device = reader_config();
    nil_device.device_id = Uuid{};
    auto nil_branch = reader_config();
    nil_branch.branch_id = Uuid{};
    auto nil_database = reader_config();
    nil_database.database_id = Uuid{};
    for (const auto& c : {zero_unit, nil_device, nil_branch, nil_database}) {
        EXPECT_EQ(validate_reader_config(c).error(), refused);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions and cancel.

TEST_F(WbfTest, OpensWithTheTabledArgumentsAndOneSessionAtATime) {
    // The recorded call carries a single unit, the configured database in braced form and an
    // output session handle.
    auto first = open_wbf_session(api, config, desktop->wbf_session);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(script.calls().front(),
              "OpenSession factor=8 pool=2 flags=0 units=[7] count=1 database=" + kDatabaseText +
                  " session=out");
    // A second open while the first session holds the slot is refused without any framework call,
    // and the slot keeps the first session.
    auto second = open_wbf_session(api, config, desktop->wbf_session);
    EXPECT_EQ(second.error(), kWbfInUseSentence);
    EXPECT_EQ(script.call_names(), std::vector<std::string>{"OpenSession"});
    EXPECT_EQ(script.open_sessions(), 1u);
    EXPECT_FALSE(slot_is_empty());

    // Closing discards any pending enrollment before closing the session and then empties the
    // slot, so a new open succeeds.
    close_wbf_session(*first);
    EXPECT_EQ(script.call_names(),
              (std::vector<std::string>{"OpenSession", "EnrollDiscard", "CloseSession"}));
    EXPECT_TRUE(slot_is_empty());
    EXPECT_EQ(script.open_sessions(), 0u);
    EXPECT_TRUE(open_wbf_session(api, config, desktop->wbf_session));
}

TEST_F(WbfTest, FailedOpenLeavesTheSlotEmpty) {
    // The forced failure comes back as the generic sentence with its code. No cleanup calls follow
    // because no session was opened.
    script.force(Call::open_session, static_cast<HResult>(0x8009800Au));
    EXPECT_EQ(identify_wbf(api, config, desktop->wbf_session).error(),
              "The installed reader driver could not complete this operation (0x8009800A). Check "
              "its vendor driver/private-pool setup.");
    EXPECT_TRUE(slot_is_empty());
    EXPECT_EQ(script.call_names(), std::vector<std::string>{"OpenSession"});

    auto other_database = reader_config();
    // A database the script never added also fails to open, again leaving the slot empty.
    other_database.database_id = uuid("99999999-9999-4999-8999-999999999999");
    EXPECT_FALSE(identify_wbf(api, other_database, desktop->wbf_session));
    EXPECT_TRUE(slot_is_empty());
}

TEST_F(WbfTest, CancelFromAnotherThreadReleasesABlockedIdentify) {
    // No touch is queued, so Identify blocks inside the simulator until it is cancelled.
    auto identified = std::async(std::launch::async,
                                 [&] { return identify_wbf(api, config, desktop->wbf_session); });
    // Waits until the identify thread is inside the blocking call, so the cancel cannot arrive
    // before a session is in the slot.
    ASSERT_TRUE(script.wait_until_blocked());
    // The cancel command's path: the desktop's cancel port.
    EXPECT_TRUE(core::stop_reader_work(*desktop));
    auto result = identified.get();
    EXPECT_EQ(result.error(), kWbfCancelledSentence);
    EXPECT_TRUE(slot_is_empty());
    // Cancel lands between Identify and the cleanup, and the cancelled identify still discards and
    // closes.
    EXPECT_EQ(script.call_names(), (std::vector<std::string>{"OpenSession", "Identify", "Cancel",
                                                             "EnrollDiscard", "CloseSession"}));
    EXPECT_EQ(script.open_sessions(), 0u);
}

TEST_F(WbfTest, CancelWaitingOnAClosingSessionFindsTheSlotEmpty) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // CloseSession signals entered and then blocks until release, holding the identify's close
    // open.
    script.edit([&](test::winbio::State& s) {
        s.close_hook = [&entered, released] {
            entered.set_value();
            released.wait();
        };
    });
    // This touch matches, so the identify already has its result and is only closing when the
    // cancel starts.
    script.touch(Touch{.finger = "right-thumb"});
    auto identified = std::async(std::launch::async,
                                 [&] { return identify_wbf(api, config, desktop->wbf_session); });
    // Starting the cancel only after entered guarantees it meets a session that is mid-close.
    entered.get_future().wait();
    auto cancelled =
        std::async(std::launch::async, [&] { return cancel_wbf_scan(api, *desktop->wbf_session); });
    // Closing holds the slot, so the cancel cannot finish while the close is held.
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    // Once the close finishes, the cancel finds the slot empty and succeeds without issuing any
    // Cancel call, and the identify's match survives.
    EXPECT_TRUE(cancelled.get());
    EXPECT_EQ(identified.get()->reference, kKnownReference);
    EXPECT_TRUE(slot_is_empty());
    const auto names = script.call_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Cancel"), 0);
}

TEST_F(WbfTest, CancelWithNothingToDoCallsNothing) {
    // With the slot empty the cancel succeeds at once. Finger numbers 0 and 11 and the all-zero
    // reference are refused before any session is opened, so no call is recorded.
    EXPECT_TRUE(cancel_wbf_scan(api, *desktop->wbf_session));
    EXPECT_EQ(enroll_wbf(api, config, 0, *desktop, recheck(), clock).error(),
              kWbfChooseFingerSentence);
    EXPECT_EQ(enroll_wbf(api, config, 11, *desktop, recheck(), clock).error(),
              kWbfChooseFingerSentence);
    EXPECT_EQ(delete_wbf_enrollment(api, config, "wbf-" + std::string(32, '0'), *desktop, recheck(),
                                    clock)
                  .error(),
              kWbfBadReferenceSentence);
    EXPECT_TRUE(script.calls().empty());
}

TEST_F(WbfTest, ARefusedCancelGivesItsSentence) {
    auto first = open_wbf_session(api, config, desktop->wbf_session);
    ASSERT_TRUE(first);
    // Only the first Cancel is forced to fail; the second reaches the simulator normally.
    script.force(Call::cancel, static_cast<HResult>(0x80004005u));
    EXPECT_EQ(cancel_wbf_scan(api, *desktop->wbf_session).error(),
              "The installed reader driver could not complete this operation (0x80004005). Check "
              "its vendor driver/private-pool setup.");
    // The session stays open and in the slot; the next cancel reaches it.
    EXPECT_FALSE(slot_is_empty());
    EXPECT_TRUE(cancel_wbf_scan(api, *desktop->wbf_session));
    EXPECT_EQ(script.call_names(), (std::vector<std::string>{"OpenSession", "Cancel", "Cancel"}));
}

TEST_F(WbfTest, PoisonedSlot) {
    auto session = open_wbf_session(api, config, desktop->wbf_session);
    ASSERT_TRUE(session);
    // The session is opened first and the slot poisoned after, so close_wbf_session below still
    // has a live session to end.
    desktop->wbf_session->poison();
    EXPECT_EQ(cancel_wbf_scan(api, *desktop->wbf_session).error(),
              core::kReaderUnavailableSentence);
    EXPECT_EQ(core::stop_reader_work(*desktop).error(), core::kReaderUnavailableSentence);
    close_wbf_session(*session);
    // The session still ends; only the slot is left as it was.
    EXPECT_EQ(script.call_names(),
              (std::vector<std::string>{"OpenSession", "EnrollDiscard", "CloseSession"}));
    EXPECT_EQ(script.open_sessions(), 0u);

    script.clear_calls();
    // With the slot poisoned, identify refuses before opening, so no call reaches the framework.
    EXPECT_EQ(identify_wbf(api, config, desktop->wbf_session).error(),
              core::kReaderUnavailableSentence);
    EXPECT_TRUE(script.calls().empty());
}

TEST_F(WbfTest, CloseIgnoresFailingDiscardAndClose) {
    // Both cleanup calls fail, yet identify's match is returned and the slot empties: cleanup
    // results do not change the answer.
    script.force(Call::enroll_discard, static_cast<HResult>(0x80004005u));
    script.force(Call::close_session, static_cast<HResult>(0x80004005u));
    script.touch(Touch{.finger = "right-thumb"});
    EXPECT_EQ(identify_wbf(api, config, desktop->wbf_session)->reference, kKnownReference);
    EXPECT_TRUE(slot_is_empty());
}

// ---------------------------------------------------------------------------------------------
// Identify.

TEST_F(WbfTest, IdentifyAnswersTheMatchedReference) {
    script.touch(Touch{.finger = "right-thumb"});
    auto matched = identify_wbf(api, config, desktop->wbf_session);
    ASSERT_TRUE(matched) << matched.error();
    // A match found by identify is never flagged as a duplicate enrollment.
    EXPECT_EQ(*matched, (records::EnrollmentResult{kKnownReference, false}));
    EXPECT_TRUE(slot_is_empty());
}

TEST_F(WbfTest, IdentifyFailures) {
    struct Case {
        const char* name;
        Touch touch;
        std::string expected;
    };
    // Each identify consumes one touch. A match on unit 8 gives the other-reader sentence, and
    // identity types 3, 1 and 0 give the system-identity sentence. An unmatched finger or an
    // unknown-identity result gives not-recognized, and a bad capture gives its own sentence.
    const Case cases[] = {
        {"another unit, known template", Touch{.finger = "right-thumb", .unit = 8},
         std::string(kWbfOtherReaderSentence)},
        {"account identity", Touch{.finger = "right-thumb", .identity_type = 3},
         std::string(kWbfSystemIdentitySentence)},
        {"wildcard identity", Touch{.finger = "right-thumb", .identity_type = 1},
         std::string(kWbfSystemIdentitySentence)},
        {"null identity", Touch{.finger = "right-thumb", .identity_type = 0},
         std::string(kWbfSystemIdentitySentence)},
        {"no match", Touch{.finger = "left-index"}, std::string(kWbfNotRecognizedSentence)},
        {"unknown identity",
         Touch{.result = platform::kWinBioUnknownIdentity, .finger = "left-index"},
         std::string(kWbfNotRecognizedSentence)},
        {"bad capture", Touch{.result = platform::kWinBioBadCapture},
         std::string(kWbfBadCaptureSentence)},
    };
    for (const auto& c : cases) {
        script.clear_calls();
        script.touch(c.touch);
        EXPECT_EQ(identify_wbf(api, config, desktop->wbf_session).error(), c.expected) << c.name;
        EXPECT_TRUE(slot_is_empty()) << c.name;
        // Every failure still runs the same four calls, so a refusal never leaves a session open.
        EXPECT_EQ(script.call_names(), (std::vector<std::string>{"OpenSession", "Identify",
                                                                 "EnrollDiscard", "CloseSession"}))
            << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Enroll and delete.

TEST_F(WbfTest, EnrollmentCommitsOnTheTwelfthCapture) {
    // Eleven more-data results followed by one success make twelve captures, with the commit
    // coming after the last.
    for (int i = 0; i < 11; ++i) {
        script.touch(Touch{.result = kMoreData, .finger = "left-index"});
    }
    script.touch(Touch{.finger = "left-index"});
    auto enrolled = enroll_wbf(api, config, 3, *desktop, recheck(), clock);
    ASSERT_TRUE(enrolled) << enrolled.error();
    EXPECT_EQ(*enrolled, (records::EnrollmentResult{kNewReference, false}));
    const auto calls = script.calls();
    // Call 0 is OpenSession and call 1 is EnrollBegin with finger 3 as the subfactor. Calls 2
    // through 13 are the captures and call 14 is the commit.
    EXPECT_EQ(calls[1], "EnrollBegin session=1 subfactor=3 unit=7");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "EnrollCapture session=1 reject=0"), 12);
    EXPECT_EQ(script.call_names(), joined({{"OpenSession", "EnrollBegin"},
                                           repeat("EnrollCapture", 12),
                                           {"EnrollCommit", "EnrollDiscard", "CloseSession"}}));
    EXPECT_EQ(calls[14], "EnrollCommit session=1 is_new=0");
    // The commit adds kNewTemplate beside the known one, and the recheck requested the workspace
    // session exactly once.
    EXPECT_EQ(script.templates(kUnit, kDatabase).size(), 2u);
    EXPECT_EQ(fake.requests_to("/api/vkm/v1/session").size(), 1u);
    EXPECT_TRUE(slot_is_empty());

    // The same finger again is the existing enrollment.
    script.clear_calls();
    // One successful capture of an already enrolled finger returns the existing reference with
    // duplicate_enrollment set and adds no template.
    script.touch(Touch{.finger = "left-index"});
    auto again = enroll_wbf(api, config, 3, *desktop, recheck(), clock);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (records::EnrollmentResult{kNewReference, true}));
    EXPECT_EQ(script.templates(kUnit, kDatabase).size(), 2u);
}

TEST_F(WbfTest, EnrollmentEndsWithoutCommit) {
    struct Case {
        const char* name;
        std::vector<Touch> touches;
        std::string expected;
        std::size_t captures;
    };
    // Twelve more-data results use up the captures. The thirteenth, successful touch stays unread,
    // showing that enrollment gives up after twelve rather than reading it.
    std::vector<Touch> twelve_more(12, Touch{.result = kMoreData, .finger = "left-index"});
    twelve_more.push_back(Touch{.finger = "left-index"});  // never read
    const Case cases[] = {
        {"twelve more-data results", twelve_more, std::string(kWbfClearerScanSentence), 12},
        {"bad capture",
         {Touch{.result = kMoreData, .finger = "left-index"},
          Touch{.result = platform::kWinBioBadCapture}},
         std::string(kWbfBadCaptureSentence),
         2},
        {"cancelled",
         {Touch{.result = platform::kWinBioCanceled}},
         std::string(kWbfCancelledSentence),
         1},
    };
    for (const auto& c : cases) {
        // Touches are cleared per case, so a case's unread leftover cannot feed the next one.
        script.edit([](test::winbio::State& s) { s.touches.clear(); });
        script.clear_calls();
        for (const auto& t : c.touches) {
            script.touch(t);
        }
        EXPECT_EQ(enroll_wbf(api, config, 3, *desktop, recheck(), clock).error(), c.expected)
            << c.name;
        const auto names = script.call_names();
        EXPECT_EQ(names, joined({{"OpenSession", "EnrollBegin"},
                                 repeat("EnrollCapture", static_cast<int>(c.captures)),
                                 {"EnrollDiscard", "CloseSession"}}))
            << c.name;
        EXPECT_EQ(script.templates(kUnit, kDatabase).size(), 1u) << c.name;
        EXPECT_TRUE(slot_is_empty()) << c.name;
    }
    // None of these failures requested the workspace session.
    EXPECT_TRUE(fake.requests_to("/api/vkm/v1/session").empty());
}

TEST_F(WbfTest, CommitAnswersThatAreNotTemplates) {
    struct Case {
        const char* name;
        std::function<void(test::winbio::State&)> edit;
        std::string expected;
    };
    // An account identity, a commit that leaves its outputs unwritten and a refused commit all end
    // without a reference. The unwritten case gets the same sentence as a non-template identity.
    const Case cases[] = {
        {"account identity",
         [](test::winbio::State& s) { s.commit_identity_type = platform::kWinBioIdTypeSid; },
         std::string(kWbfSystemIdentitySentence)},
        {"outputs left unwritten", [](test::winbio::State& s) { s.commit_leaves_outputs = true; },
         std::string(kWbfSystemIdentitySentence)},
        {"commit refused",
         [](test::winbio::State& s) { s.forced[Call::enroll_commit].push_back(platform::kEFail); },
         "The installed reader driver could not complete this operation (0x80004005). Check its "
         "vendor driver/private-pool setup."},
    };
    for (const auto& c : cases) {
        // The script keeps its state across the loop, so the previous case's commit settings are
        // reset before this case's edit.
        script.edit([](test::winbio::State& s) {
            s.commit_identity_type.reset();
            s.commit_leaves_outputs = false;
        });
        script.edit(c.edit);
        script.touch(Touch{.finger = "left-index"});
        EXPECT_EQ(enroll_wbf(api, config, 3, *desktop, recheck(), clock).error(), c.expected)
            << c.name;
        EXPECT_TRUE(slot_is_empty()) << c.name;
    }
}

TEST_F(WbfTest, FailedRecheckWritesNothingAndStillDiscards) {
    const auto captured = recheck();
    // Moving the generation after capture makes the captured recheck stale.
    desktop->workspace_generation->fetch_add(1);

    script.touch(Touch{.finger = "left-index"});
    // Enroll still opens, begins and captures once, then stops before EnrollCommit and discards.
    EXPECT_EQ(enroll_wbf(api, config, 3, *desktop, captured, clock).error(),
              core::kGenerationMovedSentence);
    EXPECT_EQ(script.call_names(),
              (std::vector<std::string>{"OpenSession", "EnrollBegin", "EnrollCapture",
                                        "EnrollDiscard", "CloseSession"}));

    script.clear_calls();
    // Delete stops before DeleteTemplate, so the known template stays.
    EXPECT_EQ(
        delete_wbf_enrollment(api, config, kKnownReference, *desktop, captured, clock).error(),
        core::kGenerationMovedSentence);
    EXPECT_EQ(script.call_names(),
              (std::vector<std::string>{"OpenSession", "EnrollDiscard", "CloseSession"}));
    EXPECT_EQ(script.templates(kUnit, kDatabase).size(), 1u);
    EXPECT_TRUE(slot_is_empty());

    // A session that changed on the workspace stops the write the same way.
    auto signed_again = session_json();
    // recheck() still captures the original session_json while the workspace now serves another
    // sessionId, so the delete is refused as a changed session.
    signed_again["sessionId"] = "66666666-6666-4666-8666-666666666666";
    fake.serve_session(signed_again);
    script.clear_calls();
    EXPECT_EQ(
        delete_wbf_enrollment(api, config, kKnownReference, *desktop, recheck(), clock).error(),
        core::kSessionChangedSentence);
    EXPECT_EQ(script.templates(kUnit, kDatabase).size(), 1u);
}

TEST_F(WbfTest, DeletesByAReferenceInEitherCase) {
    // Uppercases only the 32 digits, leaving the prefix lowercase as parse_wbf_reference requires.
    std::string upper = kKnownReference.substr(4);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_TRUE(delete_wbf_enrollment(api, config, "wbf-" + upper, *desktop, recheck(), clock));
    EXPECT_TRUE(script.templates(kUnit, kDatabase).empty());
    // The template reaches the framework in braced lowercase form, whatever case the reference
    // used.
    EXPECT_EQ(script.calls()[1],
              "DeleteTemplate session=1 unit=7 type=2 "
              "template={0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d} subfactor=255");
    EXPECT_TRUE(slot_is_empty());

    // Gone now: the framework's refusal becomes the generic sentence.
    EXPECT_EQ(
        delete_wbf_enrollment(api, config, kKnownReference, *desktop, recheck(), clock).error(),
        "The installed reader driver could not complete this operation (0x80098003). Check "
        "its vendor driver/private-pool setup.");
}

// ---------------------------------------------------------------------------------------------
// Units.

TEST_F(WbfTest, ListsUnitsWithTheirTextsDecoded) {
    // A system-pool unit with three edge-case texts. The manufacturer is 256 units long. The model
    // starts with a lone low surrogate and ends with a valid pair. The description's last unit is
    // a lone high surrogate.
    platform::WinBioUnitSchema odd = test::make_unit(9, platform::kWinBioPoolSystem, u"", u"", u"");
    std::u16string full(256, u'A');
    test::set_unit_text(odd.manufacturer, full);
    test::set_unit_text(odd.model, std::u16string{0xDC00, u'x', 0xD83D, 0xDC4D});
    std::u16string high_last(255, u'b');
    high_last.push_back(char16_t{0xD800});
    test::set_unit_text(odd.description, high_last);
    script.add_unit(odd);

    auto listed = enumerate_wbf_units(api);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // The private-pool unit reports the kind windows-wbf-private and private_pool true; the
    // system-pool unit below reports false.
    EXPECT_EQ((*listed)[0], (records::ReaderDescription{7, "Vendor", "Model", "Sensor",
                                                        "windows-wbf-private", true}));
    const auto& second = (*listed)[1];
    EXPECT_EQ(second.id, 9u);
    // The full 256-character text is kept whole.
    EXPECT_EQ(second.manufacturer, std::string(256, 'A'));
    // Each lone surrogate becomes one replacement sequence, while the pair becomes a single
    // four-byte sequence.
    EXPECT_EQ(second.model, "\xef\xbf\xbdx\xf0\x9f\x91\x8d");
    EXPECT_EQ(second.description, std::string(255, 'b') + "\xef\xbf\xbd");
    EXPECT_FALSE(second.private_pool);
    // The one enumeration hands out one array, which is freed exactly once.
    EXPECT_TRUE(script.arrays_balanced());
    EXPECT_EQ(script.call_names(), (std::vector<std::string>{"EnumBiometricUnits", "Free"}));
    EXPECT_EQ(script.calls()[0], "EnumBiometricUnits factor=8");
}

TEST_F(WbfTest, UnitCounts) {
    struct Case {
        const char* name;
        int units;
        std::function<void(test::winbio::State&)> edit;
        std::string expected;  // "" for a list of `units`
        bool freed;
    };
    const std::string invalid(kWbfInvalidListSentence);
    // Up to 256 units list and 257 are refused. A reported count above the array, or a count with
    // no array, is refused. A failing enumeration that still returns an array gives the generic
    // sentence. freed records whether an array came back to be freed, which is not the case for
    // zero units or a null array.
    const Case cases[] = {
        {"none", 0, nullptr, "", false},
        {"256", 256, nullptr, "", true},
        {"257", 257, nullptr, invalid, true},
        {"count above the array", 2, [](test::winbio::State& s) { s.reported_count = 300; },
         invalid, true},
        {"count with no array", 2, [](test::winbio::State& s) { s.null_array = true; }, invalid,
         false},
        {"failure with an array", 2,
         [](test::winbio::State& s) {
             s.array_on_failure = true;
             s.forced[Call::enum_biometric_units].push_back(platform::kEFail);
         },
         "The installed reader driver could not complete this operation (0x80004005). Check its "
         "vendor driver/private-pool setup.",
         true},
    };
    for (const auto& c : cases) {
        // The case counts show that listing sees only this script's units, not the fixture's unit
        // 7.
        test::WinBioScript fresh;
        for (int i = 0; i < c.units; ++i) {
            // Unit ids run from 1 up to the case's count.
            fresh.add_unit(test::make_unit(static_cast<std::uint32_t>(i + 1),
                                           platform::kWinBioPoolPrivate, u"V", u"M", u"D"));
        }
        if (c.edit) {
            fresh.edit(c.edit);
        }
        auto listed = enumerate_wbf_units(api);
        if (c.expected.empty()) {
            ASSERT_TRUE(listed) << c.name;
            EXPECT_EQ(listed->size(), static_cast<std::size_t>(c.units)) << c.name;
        } else {
            ASSERT_FALSE(listed) << c.name;
            EXPECT_EQ(listed.error(), c.expected) << c.name;
        }
        EXPECT_TRUE(fresh.arrays_balanced()) << c.name;
        const auto names = fresh.call_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Free"), c.freed ? 1 : 0) << c.name;
    }
}

TEST(WbfProgram, EmptyFrameworkListsNothingAndOpensNothing) {
    test::WinBioScript empty;
    const auto& api = platform::winbio_simulator();
    // A script with no units lists nothing; identify on a new slot then fails, and no array is
    // left unfreed.
    auto listed = enumerate_wbf_units(api);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    auto slot = std::make_shared<core::WbfSlot>();
    EXPECT_FALSE(identify_wbf(api, reader_config(), slot));
    EXPECT_TRUE(empty.arrays_balanced());
}

}  // namespace
}  // namespace bv::readers
