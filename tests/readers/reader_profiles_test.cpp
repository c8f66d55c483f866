// The saved reader list: its rules, its changes, its public view, and its loading, saving and
// one-time migration over real protected files in a temporary folder with the in-memory
// credential store. Every sign-in detail, certificate and serial here is an obvious stand-in.
#include "readers/reader_profiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"

namespace bv::readers {
namespace {

using records::ReaderConfig;
using records::ReaderProfile;
using records::ReaderProfiles;
using records::SecugenSetup;
using records::Session;
using records::SubjectType;
using records::TerminalSetup;

const std::string kFakeUser = "fake-user";
const std::string kFakePassword = "fake-password-not-real";
const std::string kFakeCa = "-----BEGIN CERTIFICATE-----\nFAKE-CA\n-----END CERTIFICATE-----\n";
const std::string kFakeSerial = "FAKESERIAL01";

// Reader ids sort by n; branch ids are a family of their own.
Uuid id(unsigned n) {
    // Only bytes 0, 14 and 15 are written; n is split big-endian over the last two bytes, so
    // id(258) puts 1 in byte 14 and 2 in byte 15, and any n above 65535 loses its high bits.
    Uuid u;
    u.bytes[0] = 0x5a;
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

Uuid branch(unsigned n) {
    // Reuses the id layout and changes only byte 0, so branch(n) and id(n) share their low bytes
    // yet never compare equal.
    Uuid u = id(n);
    u.bytes[0] = 0xb7;
    return u;
}

// The database number is moved up to id(1000 + database), so wbf(5, 5, 5) gets database id(1005);
// these ids stay clear of the reader ids the tests use, which go no higher than 99. Every
// biometric profile here sits in branch(1).
ReaderProfile wbf(unsigned n, std::uint32_t unit, unsigned database) {
    return ReaderConfig{id(n), branch(1), unit, id(1000 + database)};
}

// With no serial given, two USB profiles can only match on their index, as the SamePhysicalReader
// cases show.
ReaderProfile secugen(unsigned n, std::uint32_t index,
                      std::optional<std::string> serial = std::nullopt) {
    return SecugenSetup{id(n), branch(1), index, std::move(serial)};
}

// Every terminal carries the same user, password, certificate and staff subject type; only the id,
// address and serial vary between calls.
ReaderProfile terminal(unsigned n, std::string address,
                       std::optional<std::string> serial = std::nullopt) {
    return TerminalSetup{id(n),         branch(1), std::move(address), kFakeUser,
                         kFakePassword, kFakeCa,   std::move(serial),  SubjectType::staff};
}

// A valid list of 50 biometric readers, reader 1 selected.
ReaderProfiles full_list() {
    // Unit and database both equal n, so no two readers are the same physical device, and the list
    // stands exactly at the 50-reader limit the change tests push against.
    ReaderProfiles list;
    for (unsigned n = 1; n <= 50; ++n)
        list.readers.push_back(wbf(n, n, n));
    list.selected = id(1);
    return list;
}

// Three readers of three kinds, the terminal selected, the biometric reader named.
ReaderProfiles small_list() {
    // The order matters: readers[1] is the TerminalSetup and readers[2] the SecugenSetup, which
    // the cases below reach with std::get<1> and std::get<2>. A wrong index there throws
    // std::bad_variant_access instead of failing the expectation.
    ReaderProfiles list;
    list.readers = {wbf(1, 1, 1), terminal(2, "https://192.168.10.20"), secugen(3, 0)};
    list.selected = id(2);
    list.labels[id(1)] = "Front desk";
    return list;
}

// Turns the result into one string, "ok" or the error sentence, so a mismatch prints as readable
// text in EXPECT_EQ.
std::string outcome(const std::expected<void, std::string>& result) {
    return result ? "ok" : result.error();
}

// Built once as std::string so case tables and EXPECT_EQ can compare them directly with outcome().
const std::string kSettings(kSavedReadersUnverifiedSentence);
const std::string kNames(kSavedNamesUnverifiedSentence);

// Each case starts from small_list and breaks one or more rules; cases that break several rules
// pin down which sentence wins. Reader count, ids and selection are reported before label
// problems.
TEST(ReaderProfileRules, VerificationOrderAndSentences) {
    struct Case {
        const char* name;
        std::function<void(ReaderProfiles&)> change;
        std::string expected;
    };
    // Besides the id and selection rules, invalid UTF-8 in any stored text gives the unwritable
    // sentence, and an oversized written record gives the too-large sentence.
    const std::vector<Case> cases = {
        {"valid", [](ReaderProfiles&) {}, "ok"},
        {"empty", [](ReaderProfiles& l) { l = ReaderProfiles{}; }, "ok"},
        {"51 readers before bad labels",
         [](ReaderProfiles& l) {
             // Fifty-one readers plus an empty label for an unknown id: the settings sentence, not
             // the names sentence, proves the count is checked first.
             l = full_list();
             l.readers.push_back(wbf(51, 51, 51));
             l.labels[id(99)] = "";
         },
         kSettings},
        {"50 readers", [](ReaderProfiles& l) { l = full_list(); }, "ok"},
        {"nil reader id", [](ReaderProfiles& l) { std::get<2>(l.readers[2]).device_id = Uuid{}; },
         kSettings},
        {"nil branch id", [](ReaderProfiles& l) { std::get<1>(l.readers[1]).branch_id = Uuid{}; },
         kSettings},
        {"one id for two kinds",
         [](ReaderProfiles& l) { std::get<2>(l.readers[2]).device_id = id(1); }, kSettings},
        {"selection not saved, before bad labels",
         [](ReaderProfiles& l) {
             // An unsaved selection together with a tab-only label still reports the settings
             // sentence, so the selection is checked before the labels.
             l.selected = id(9);
             l.labels[id(9)] = "\t";
         },
         kSettings},
        {"no selection", [](ReaderProfiles& l) { l.selected.reset(); }, "ok"},
        {"51 labels",
         [](ReaderProfiles& l) {
             l = full_list();
             // Labels for readers 1 to 51 over a 50-reader list: there are too many labels, and
             // id(51) has no reader; either way the names sentence comes back.
             for (unsigned n = 1; n <= 51; ++n)
                 l.labels[id(n)] = "Reader";
         },
         kNames},
        {"label of a missing reader", [](ReaderProfiles& l) { l.labels[id(9)] = "Gone"; }, kNames},
        {"label not a valid name", [](ReaderProfiles& l) { l.labels[id(3)] = "   "; }, kNames},
        {"address that is not UTF-8",
         [](ReaderProfiles& l) { std::get<1>(l.readers[1]).address = "https://\xff"; },
         std::string(kSavedSettingsUnwritableSentence)},
        {"password that is not UTF-8",
         [](ReaderProfiles& l) { std::get<1>(l.readers[1]).password = "fake\xc3"; },
         std::string(kSavedSettingsUnwritableSentence)},
        {"serial that is not UTF-8",
         [](ReaderProfiles& l) { std::get<2>(l.readers[2]).expected_serial = "\x80"; },
         std::string(kSavedSettingsUnwritableSentence)},
        {"over the protected record limit",
         [](ReaderProfiles& l) {
             // A one-mebibyte certificate on its own pushes the written text past the protected
             // record limit.
             std::get<1>(l.readers[1]).ca_certificate_pem = std::string(1'048'576, 'A');
         },
         std::string(kSavedReadersTooLargeSentence)},
    };
    // A fresh small_list for each case keeps one case's change from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderProfiles list = small_list();
        c.change(list);
        EXPECT_EQ(outcome(verify_reader_profiles(list)), c.expected);
    }
}

// The limit is measured on the text that records::write_reader_profiles_text produces, and a
// record of exactly core::kProtectedRecordMax bytes is accepted.
TEST(ReaderProfileRules, SizeLimitIsTheWrittenTextInclusive) {
    ReaderProfiles list = small_list();
    auto& setup = std::get<1>(list.readers[1]);
    // With the certificate empty, base is the size of everything else; filling the certificate
    // with kProtectedRecordMax - base bytes then reaches the limit exactly, and the ASSERT
    // confirms that each 'A' adds one byte.
    setup.ca_certificate_pem = "";
    const std::size_t base = records::write_reader_profiles_text(list).size();
    setup.ca_certificate_pem = std::string(core::kProtectedRecordMax - base, 'A');
    ASSERT_EQ(records::write_reader_profiles_text(list).size(), core::kProtectedRecordMax);
    EXPECT_EQ(outcome(verify_reader_profiles(list)), "ok");
    // One byte over the limit is refused.
    setup.ca_certificate_pem->push_back('A');
    EXPECT_EQ(outcome(verify_reader_profiles(list)), kSavedReadersTooLargeSentence);
}

TEST(ReaderProfileRules, ReaderNames) {
    // Lengths are counted in Unicode scalars, not bytes: 120 is the most allowed, and leading
    // spaces count toward it.
    const std::string c120(120, 'x');
    struct Case {
        std::string name;
        bool valid;
    };
    // Names made only of whitespace (ASCII or U+00A0 and U+3000) are refused, as are control
    // characters through U+009F, embedded NULs, invalid UTF-8 and surrogates. Other spaces around
    // a name are kept as given.
    const std::vector<Case> cases = {
        {"Front desk", true},
        {c120, true},
        {"   " + std::string(117, 'x'), true},  // leading spaces count and are kept
        {c120 + "x", false},
        {"  " + c120, false},
        {std::string("Front\0desk", 10), false},
        {"", false},
        {"     ", false},
        {"\xC2\xA0\xE3\x80\x80", false},  // U+00A0 and U+3000 only
        {"Front\tdesk", false},
        {"Front\x7F", false},      // DEL
        {"Front\xC2\x85", false},  // U+0085
        {"Front\xC2\x9F", false},  // U+009F
        {"Front\xC2\xA0"
         "desk",
         true},                                   // U+00A0 among other characters
        {"Front\xC2\xA1", true},                  // U+00A1 is past the refused range
        {"\xE2\x80\x83Lobby\xE2\x80\x83", true},  // U+2003 around a name: stored as given
        {"Caf\xC3\xA9", true},
        {std::string(120, 'x').replace(0, 3, "\xE6\x97\xA5"), true},  // 118 scalars, 120 bytes
        {std::string(119, 'x') + "\xE6\x97\xA5", true},               // 120 scalars, 122 bytes
        {std::string(120, 'x') + "\xE6\x97\xA5", false},
        {"Front\xFF", false},     // not UTF-8
        {"\xED\xA0\x80", false},  // a surrogate
    };
    for (const Case& c : cases) {
        // PrintToString escapes control and non-ASCII bytes, so the trace shows which name failed.
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(is_valid_reader_name(c.name), c.valid);
    }
}

// Decides whether two profiles point at one device, so the same hardware cannot be saved twice
// under different ids.
TEST(ReaderProfileRules, SamePhysicalReader) {
    struct Case {
        const char* name;
        ReaderProfile a;
        ReaderProfile b;
        bool same;
    };
    // Biometric readers match on unit and database together. USB readers match on equal index or
    // equal serials, and serials are compared case-sensitively. Terminals match on the exact
    // address string or equal serials. A missing serial never matches by serial, and readers of
    // different kinds never match.
    const std::vector<Case> cases = {
        {"biometric unit and database", wbf(1, 4, 1), wbf(2, 4, 1), true},
        {"biometric unit, other database", wbf(1, 4, 1), wbf(2, 4, 2), false},
        {"biometric database, other unit", wbf(1, 4, 1), wbf(2, 5, 1), false},
        {"usb index", secugen(1, 2, "SERIAL-A"), secugen(2, 2, "SERIAL-B"), true},
        {"usb serials", secugen(1, 2, "SERIAL-A"), secugen(2, 3, "SERIAL-A"), true},
        {"usb serial case", secugen(1, 2, "SERIAL-A"), secugen(2, 3, "serial-a"), false},
        {"usb one serial", secugen(1, 2, "SERIAL-A"), secugen(2, 3), false},
        {"usb no serials", secugen(1, 2), secugen(2, 3), false},
        {"terminal address", terminal(1, "https://10.0.0.5"), terminal(2, "https://10.0.0.5"),
         true},
        {"terminal serials", terminal(1, "https://10.0.0.5", "SERIAL-A"),
         terminal(2, "https://10.0.0.6", "SERIAL-A"), true},
        {"terminal one serial", terminal(1, "https://10.0.0.5", "SERIAL-A"),
         terminal(2, "https://10.0.0.6"), false},
        {"terminal address case", terminal(1, "https://camera.local"),
         terminal(2, "https://CAMERA.local"), false},
        {"terminal trailing slash", terminal(1, "https://10.0.0.5"),
         terminal(2, "https://10.0.0.5/"), false},
        {"usb and terminal serials", secugen(1, 2, "SERIAL-A"),
         terminal(2, "https://10.0.0.5", "SERIAL-A"), false},
        {"biometric and usb", wbf(1, 2, 1), secugen(2, 2), false},
    };
    // Both argument orders are checked, so the relation must be symmetric.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_same_physical_reader(c.a, c.b), c.same);
        EXPECT_EQ(is_same_physical_reader(c.b, c.a), c.same);
    }
}

TEST(ReaderProfileChanges, LimitOfFiftyWithReplaceInPlace) {
    // At 49 a new reader is appended and selected.
    ReaderProfiles list = full_list();
    // Dropping reader 50 leaves 49, one below the limit.
    list.readers.pop_back();
    ASSERT_EQ(outcome(upsert_reader_profile(list, secugen(77, 9))), "ok");
    EXPECT_EQ(list.readers.size(), 50U);
    EXPECT_EQ(list.readers.back(), secugen(77, 9));
    EXPECT_EQ(list.selected, id(77));

    // At 50 a new id is refused and nothing changes.
    const ReaderProfiles before = list;
    EXPECT_EQ(outcome(upsert_reader_profile(list, secugen(78, 10))), kReaderLimitSentence);
    EXPECT_EQ(list, before);

    // At 50 an existing id is replaced in place, even by another kind, keeps its position, is
    // selected and gets its new label.
    list.labels[id(20)] = "Old name";
    const ReaderProfile replacement = terminal(20, "https://192.168.1.40");
    // id(20) sits at index 19. A biometric profile is replaced by a terminal there, and the count
    // stays at 50 because the id already exists.
    ASSERT_EQ(outcome(register_reader_profile(list, replacement, "Side door")), "ok");
    EXPECT_EQ(list.readers.size(), 50U);
    EXPECT_EQ(list.readers[19], replacement);
    EXPECT_EQ(list.selected, id(20));
    EXPECT_EQ(list.labels.at(id(20)), "Side door");
}

TEST(ReaderProfileChanges, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(ReaderProfiles&)> prepare;
        ReaderProfile profile;
        std::string reader_name;
        std::string expected;
    };
    // Against small_list, wbf(8, 1, 1) repeats reader 1's unit and database, and the terminal
    // repeats reader 2's address. The broken-list case selects id(40), which small_list never
    // holds.
    const std::vector<Case> cases = {
        {"same unit and database", [](ReaderProfiles&) {}, wbf(8, 1, 1), "New",
         std::string(kDuplicateReaderSentence)},
        {"same terminal address", [](ReaderProfiles&) {}, terminal(8, "https://192.168.10.20"),
         "New", std::string(kDuplicateReaderSentence)},
        {"invalid name", [](ReaderProfiles&) {}, secugen(8, 5), "Bad\nname",
         std::string(kRegisteredNameSentence)},
        {"saved list already broken", [](ReaderProfiles& l) { l.selected = id(40); }, secugen(8, 5),
         "New", kSettings},
        // The final check fails after the change; the caller's list is still untouched.
        {"new profile with a nil branch", [](ReaderProfiles&) {},
         ReaderProfile{SecugenSetup{id(8), Uuid{}, 5, std::nullopt}}, "New", kSettings},
        {"new profile with a nil id", [](ReaderProfiles&) {},
         ReaderProfile{SecugenSetup{Uuid{}, branch(1), 5, std::nullopt}}, "New", kSettings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderProfiles list = small_list();
        c.prepare(list);
        // This snapshot must survive every refusal untouched, including refusals that only show up
        // after the change is tried.
        const ReaderProfiles before = list;
        EXPECT_EQ(outcome(register_reader_profile(list, c.profile, c.reader_name)), c.expected);
        EXPECT_EQ(list, before);
        // upsert takes no name, so the invalid-name case is checked through
        // register_reader_profile alone.
        if (c.reader_name == "New") {
            EXPECT_EQ(outcome(upsert_reader_profile(list, c.profile)), c.expected);
            EXPECT_EQ(list, before);
        }
    }
}

TEST(ReaderProfileChanges, ReplacingOneselfIsNoDuplicate) {
    ReaderProfiles list = small_list();
    // Same id, same device: a re-pairing of the same terminal with a new password.
    ReaderProfile again = terminal(2, "https://192.168.10.20", kFakeSerial);
    std::get<TerminalSetup>(again).password = "another-fake-password";
    ASSERT_EQ(outcome(upsert_reader_profile(list, again)), "ok");
    EXPECT_EQ(list.readers[1], again);
    EXPECT_EQ(list.readers.size(), 3U);
    EXPECT_EQ(list.labels.size(), 1U);  // upsert alone leaves labels as they were
}

TEST(ReaderProfileChanges, SelectAndRemove) {
    ReaderProfiles list = small_list();
    // An unknown id is refused, and the list is left exactly as small_list built it.
    EXPECT_EQ(outcome(select_reader_profile(list, id(9))), kReaderNotConfiguredSentence);
    EXPECT_EQ(list, small_list());
    ASSERT_EQ(outcome(select_reader_profile(list, id(3))), "ok");
    EXPECT_EQ(list.selected, id(3));

    // Removing another reader keeps the selection; its label goes with it.
    ASSERT_EQ(outcome(remove_reader_profile(list, id(1))), "ok");
    EXPECT_EQ(list.selected, id(3));
    EXPECT_TRUE(list.labels.empty());
    EXPECT_EQ(list.readers,
              (std::vector<ReaderProfile>{terminal(2, "https://192.168.10.20"), secugen(3, 0)}));

    // Removing the selected reader clears the selection and its label.
    list.labels[id(3)] = "Gate";
    ASSERT_EQ(outcome(remove_reader_profile(list, id(3))), "ok");
    EXPECT_FALSE(list.selected);
    EXPECT_TRUE(list.labels.empty());
    EXPECT_EQ(selected_reader_profile(list), std::nullopt);

    const ReaderProfiles before = list;
    // A second removal of the same id gives its own "no longer configured" sentence, not the
    // not-configured sentence that select uses.
    EXPECT_EQ(outcome(remove_reader_profile(list, id(3))), kReaderNoLongerConfiguredSentence);
    EXPECT_EQ(list, before);

    // Both refuse a list that breaks a rule, before looking for the id.
    list.labels[id(44)] = "Ghost";
    // The orphan label for id(44) makes the list invalid, so even the existing id(2) is refused
    // with the names sentence.
    EXPECT_EQ(outcome(select_reader_profile(list, id(2))), kNames);
    EXPECT_EQ(outcome(remove_reader_profile(list, id(2))), kNames);
}

TEST(ReaderProfileChanges, SelectedProfileAndLegacyList) {
    ReaderProfiles list = small_list();
    // The selected id(2) resolves to the terminal at readers[1].
    EXPECT_EQ(selected_reader_profile(list), list.readers[1]);
    list.selected = id(9);  // in memory only: a stored list would not verify
    EXPECT_EQ(selected_reader_profile(list), std::nullopt);

    // A migrated list holds exactly that one reader, selects it and has no labels.
    const ReaderConfig legacy{id(5), branch(2), 3, id(1005)};
    const ReaderProfiles migrated = profiles_from_legacy_config(legacy);
    EXPECT_EQ(migrated.readers, std::vector<ReaderProfile>{legacy});
    EXPECT_EQ(migrated.selected, id(5));
    EXPECT_TRUE(migrated.labels.empty());
}

TEST(ReaderProfileView, EachKindShowsOnlyItsPublicMembers) {
    ReaderProfiles list = small_list();
    // Serials are added to both kinds so that the check at the end searches for them too.
    std::get<TerminalSetup>(list.readers[1]).expected_serial = kFakeSerial;
    list.readers[2] = secugen(3, 4, kFakeSerial);
    list.labels[id(2)] = "Turnstile";

    const std::string d1 = id(1).to_string(), d2 = id(2).to_string(), d3 = id(3).to_string();
    const std::string b = branch(1).to_string(), db = id(1001).to_string();
    // Members come out in key order. Each kind has its own adapter tag and shows only its
    // identifying fields, and the label comes from the labels map.
    EXPECT_EQ(reader_profile_view(list, list.readers[0]).dump(),
              R"({"adapter":"windows-wbf-private","branchId":")" + b + R"(","databaseId":")" + db +
                  R"(","deviceId":")" + d1 + R"(","label":"Front desk","unitId":1})");
    EXPECT_EQ(reader_profile_view(list, list.readers[1]).dump(),
              R"({"adapter":"hikvision-isapi","address":"https://192.168.10.20","branchId":")" + b +
                  R"(","deviceId":")" + d2 + R"(","label":"Turnstile","subjectType":"staff"})");
    // No label: no "label" member.
    EXPECT_EQ(reader_profile_view(list, list.readers[2]).dump(),
              R"({"adapter":"secugen-fdx","branchId":")" + b + R"(","deviceId":")" + d3 +
                  R"(","deviceIndex":4})");
    // reader_profile_to_value gives the same members as the view but never a label, since it does
    // not see the list.
    EXPECT_EQ(reader_profile_to_value(list.readers[1]).dump(),
              R"({"adapter":"hikvision-isapi","address":"https://192.168.10.20","branchId":")" + b +
                  R"(","deviceId":")" + d2 + R"(","subjectType":"staff"})");

    // Checks every kind, not only the terminal, against the user, password, serial and certificate
    // body.
    for (const ReaderProfile& p : list.readers) {
        const std::string shown = reader_profile_view(list, p).dump();
        for (const std::string& secret :
             {kFakeUser, kFakePassword, kFakeSerial, std::string("FAKE-CA")})
            EXPECT_EQ(shown.find(secret), std::string::npos) << "a private member is shown";
    }
}

// ---------------------------------------------------------------------------------------------
// Loading, saving and migration over protected files.

ReaderProfiles stored_list() {
    // Adds a terminal serial, so saving and loading also carry the optional serial.
    ReaderProfiles list = small_list();
    list.readers[1] = terminal(2, "https://192.168.10.20", kFakeSerial);
    return list;
}

// Each test gets its own protected folder and its own in-memory credential store. Tests seed
// records directly through core storage and then observe the saved list through the reader
// functions.
class SavedReadersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A random suffix gives each test its own folder, and TearDown deletes it.
        folder = std::filesystem::temp_directory_path() / ("bv-readers-" + uuid_v4().to_string());
        auto prepared = core::prepare_protected_folder(folder);
        ASSERT_TRUE(prepared) << prepared.error();
        // The default StorageIo does real file work; the failed-migration test builds a second
        // Desktop with one operation replaced.
        desktop = make(core::StorageIo{});
        session.contract_version = 1;
        session.session_id = uuid_v4();
        session.organization.id = uuid_v4();
        session.actor.id = uuid_v4();
        session.actor.role = "staff";
        session.actor.status = "active";
        // branch(1) is every test profile's branch; the resolve test later removes it from this
        // list to trigger the branch guard.
        session.actor.branch_ids = {branch(3), branch(1)};
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::shared_ptr<core::Desktop> make(core::StorageIo io) {
        // Every Desktop made here shares the fixture's credential store and folder, so records
        // written through one can be read by the fixture helpers.
        return core::make_desktop(core::DesktopParts{
            .http_client = nullptr,
            .protected_folder = core::ProtectedFolder{folder, io},
            .cancel_biometric = {},
            .credentials = credentials,
        });
    }

    // Both keys come from the organization id, so giving the session a new organization id yields
    // fresh, empty records.
    std::string profiles_key() const { return reader_profiles_key(session.organization.id); }
    std::string legacy_key() const { return legacy_reader_config_key(session.organization.id); }

    // Writes a record's JSON text as it would have been stored.
    void put(const std::string& key, const std::string& text) {
        // Goes through the storage lock and the same protected save the code uses. This bypasses
        // all reader-list verification, so rule-breaking text can be stored.
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_text(*held, *credentials, key, text));
    }

    std::optional<std::string> text_of(const std::string& key) {
        auto held = core::lock_storage(desktop->protected_folder);
        // The load yields an optional text, with nothing when no record exists; EXPECT_TRUE flags
        // a load that failed outright.
        auto text = core::load_protected_text(*held, *credentials, key);
        EXPECT_TRUE(text);
        return text ? *text : std::nullopt;
    }

    // The raw file bytes; none when the file does not exist.
    std::optional<std::string> file_of(const std::string& key) {
        // Raw bytes show that a file was not rewritten, which comparing decoded text could not
        // prove.
        std::ifstream in(core::protected_record_path(folder, key), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Unit 3 and database id(1005) match the ReaderConfig built in Migration; displayName must not
    // turn into a label.
    std::string legacy_text(const Uuid& device, const Uuid& branch_id) {
        return R"({"unitId":3,"databaseId":")" + id(1005).to_string() + R"(","deviceId":")" +
               device.to_string() + R"(","branchId":")" + branch_id.to_string() +
               R"(","displayName":"ignored"})";
    }

    std::filesystem::path folder;
    std::shared_ptr<test::FakeCredentialStore> credentials =
        std::make_shared<test::FakeCredentialStore>();
    std::shared_ptr<core::Desktop> desktop;
    Session session;
};

TEST_F(SavedReadersTest, NothingSavedIsAnEmptyListAndWritesNothing) {
    auto loaded = load_reader_profiles(*desktop, session);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, ReaderProfiles{});
    EXPECT_FALSE(file_of(profiles_key()));
    EXPECT_EQ(credentials->writes(), 0);  // no installation key was made either

    // With no saved list there is no selection, so resolve reports the no-selected-reader
    // sentence.
    auto resolved = resolve_selected_reader(*desktop, session);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), kNoSelectedReaderSentence);
}

TEST_F(SavedReadersTest, Migration) {
    struct Case {
        const char* name;
        std::string legacy;
        std::string expected;  // "ok" or the load's sentence
    };
    const Uuid device = id(5);
    const std::vector<Case> cases = {
        {"valid legacy record", legacy_text(device, branch(2)), "ok"},
        {"nil branch", legacy_text(device, Uuid{}), kSettings},
        {"nil reader id", legacy_text(Uuid{}, branch(2)), kSettings},
        {"not a reader record", R"({"deviceId":"x"})", "Protected storage could not be verified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new organization per case gives new keys, so a list migrated by an earlier case cannot
        // hide this case's legacy record.
        session.organization.id = uuid_v4();
        put(legacy_key(), c.legacy);
        // Snapshot of the legacy bytes, compared after loading whatever the outcome.
        const auto legacy_file = file_of(legacy_key());

        auto loaded = load_reader_profiles(*desktop, session);
        EXPECT_EQ(loaded ? "ok" : loaded.error(), c.expected);
        // The legacy record is never rewritten or removed.
        EXPECT_EQ(file_of(legacy_key()), legacy_file);
        if (c.expected != "ok") {
            // A failed migration must not leave a half-made list behind.
            EXPECT_FALSE(file_of(profiles_key()));  // nothing written
            continue;
        }
        const ReaderProfiles expected =
            profiles_from_legacy_config(ReaderConfig{device, branch(2), 3, id(1005)});
        EXPECT_EQ(*loaded, expected);
        // The migrated list is saved during the load, in the writer's exact text.
        EXPECT_EQ(text_of(profiles_key()), records::write_reader_profiles_text(expected));

        // From now on the saved list decides; the legacy record is ignored.
        ASSERT_EQ(outcome(remove_reader_profile(*loaded, device)), "ok");
        ASSERT_EQ(outcome(save_reader_profiles(*desktop, session, *loaded)), "ok");
        auto again = load_reader_profiles(*desktop, session);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, ReaderProfiles{});
    }
}

TEST_F(SavedReadersTest, FailedMigrationSaveKeepsTheLegacyRecordAndWritesNothing) {
    put(legacy_key(), legacy_text(id(5), branch(2)));
    const auto legacy_file = file_of(legacy_key());
    // Every rename fails, so the migration's save fails; the load then reports the save sentence
    // instead of returning the migrated list.
    auto failing = make(core::StorageIo{
        .renameat = [](int, const char*, int, const char*) { return -1; },
    });
    auto loaded = load_reader_profiles(*failing, session);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Protected storage could not be saved.");
    EXPECT_EQ(file_of(legacy_key()), legacy_file);
    EXPECT_FALSE(file_of(profiles_key()));
}

TEST_F(SavedReadersTest, SaveLoadAndStoredRuleBreaks) {
    const ReaderProfiles list = stored_list();
    ASSERT_EQ(outcome(save_reader_profiles(*desktop, session, list)), "ok");
    auto loaded = load_reader_profiles(*desktop, session);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, list);

    // A list that breaks a rule is not saved; the stored one stays.
    const auto file = file_of(profiles_key());
    ReaderProfiles broken = list;
    // An empty label breaks a rule, so the save is refused before anything is written.
    broken.labels[id(1)] = "";
    EXPECT_EQ(outcome(save_reader_profiles(*desktop, session, broken)), kNames);
    EXPECT_EQ(file_of(profiles_key()), file);

    // A stored list whose label names a removed reader does not load.
    ReaderProfiles orphan = list;
    orphan.labels[id(44)] = "Removed";
    // Stored through put, so the list reaches the load without being verified on the way in.
    put(profiles_key(), records::write_reader_profiles_text(orphan));
    auto refused = load_reader_profiles(*desktop, session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNames);

    // Nor does one that is not a saved list at all.
    put(profiles_key(), R"({"selected":null})");
    refused = load_reader_profiles(*desktop, session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Protected storage could not be verified.");
}

TEST_F(SavedReadersTest, ResolveAppliesTheBranchGuard) {
    ReaderProfiles list = stored_list();
    ASSERT_EQ(outcome(save_reader_profiles(*desktop, session, list)), "ok");
    auto resolved = resolve_selected_reader(*desktop, session);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(*resolved, list.readers[1]);

    // The actor loses branch(1), the branch of the selected terminal, so resolve refuses it even
    // though the list itself is unchanged.
    session.actor.branch_ids = {branch(3)};
    resolved = resolve_selected_reader(*desktop, session);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "Your staff account does not have access to this reader's branch.");

    // Another organization's list is its own.
    session.organization.id = uuid_v4();
    resolved = resolve_selected_reader(*desktop, session);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), kNoSelectedReaderSentence);
}

TEST_F(SavedReadersTest, PoisonedLockIsBusy) {
    // Once the lock is poisoned, load, resolve and save each report core::kStorageBusy.
    desktop->protected_folder.poison();
    auto loaded = load_reader_profiles(*desktop, session);
    auto resolved = resolve_selected_reader(*desktop, session);
    EXPECT_EQ(loaded ? "ok" : loaded.error(), core::kStorageBusy);
    EXPECT_EQ(resolved ? "ok" : resolved.error(), core::kStorageBusy);
    EXPECT_EQ(outcome(save_reader_profiles(*desktop, session, stored_list())), core::kStorageBusy);
    // A list that breaks a rule is refused before the lock is even taken.
    ReaderProfiles broken = stored_list();
    // id(40) is not in the list, so save reports the settings sentence instead of busy.
    broken.selected = id(40);
    EXPECT_EQ(outcome(save_reader_profiles(*desktop, session, broken)), kSettings);
}

}  // namespace
}  // namespace bv::readers
