/*
 * Exercises the bv::records readers and writers, which turn each stored or exchanged record into
 * JSON text or a parsed JSON value and back again. Fixture texts are written with single quotes
 * and @-marks and are expanded by fx. Road adapters reduce every reader to a failure text, so one
 * table-driven test can check, record by record, how undeclared and repeated keys are handled. The
 * other tests pin golden output (key order, escaping, UUID form) and round trips. They also pin
 * the exact inputs each record refuses: out-of-range numbers, non-canonical base64, nil or
 * repeated UUIDs, and null where a value is required.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/base64.hpp"

namespace bv::records {
namespace {

using json = nlohmann::json;

// Fixed, distinct UUIDs in lower-case hyphenated form, so the text a writer produces can be
// compared directly against them; kOther has no fx mark and is spliced in by concatenation.
const std::string kDevice = "11111111-1111-4111-8111-111111111111";
const std::string kBranch = "22222222-2222-4222-8222-222222222222";
const std::string kEvent = "33333333-3333-4333-8333-333333333333";
const std::string kOther = "44444444-4444-4444-8444-444444444444";

// Parses one of the known-good fixture UUIDs and dereferences the result on the assumption that
// the parse succeeds, so only the constants above should be passed.
Uuid id(const std::string& text) {
    return *parse_uuid(text);
}

// Replaces every occurrence of from with to. The next search starts after the inserted text, so a
// replacement that contains from, such as "{" to "{%", is not rescanned and the loop ends.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

// Fixture texts use ' for " and D, B, E for the three ids, so they stay readable.
std::string fx(std::string s) {
    // Quotes are swapped first; the ids contain no apostrophe, so the order of the later steps
    // does not matter, and a fixture cannot carry a literal apostrophe.
    s = replace_all(s, "'", "\"");
    s = replace_all(s, "@D", kDevice);
    s = replace_all(s, "@B", kBranch);
    s = replace_all(s, "@E", kEvent);
    return s;
}

// Base64 text of a TemplateBytes array with every byte set to fill, giving a template string of
// the exact length the template reader accepts.
std::string template_text(std::uint8_t fill = 7) {
    TemplateBytes bytes;
    bytes.fill(fill);
    return base64_encode(bytes);
}

// A single attendance event used by several fixtures; it has one opening brace, which the
// duplicate-key walk relies on when it replaces "{" to mark an insertion point.
const std::string kEventText =
    "{'eventId':'@E','memberReference':'wbf-00ff','subjectType':'member','action':'check_in',"
    "'occurredAt':'2026-03-01T10:00:00.000Z','method':'fingerprint','outcome':'matched'}";

// Reads a fixture text on the road a record travels and answers the failure text ("" = read).
using Road = std::function<std::string(const std::string&)>;

// Adapts a reader that takes the raw text, so JSON syntax errors and record errors both come from
// that reader, including its own duplicate-key check.
template <typename F>
Road text_road(F read) {
    return [read](const std::string& t) {
        auto r = read(t);
        return r ? std::string() : r.error();
    };
}

// Adapts a reader that takes a parsed value: the text is first parsed by parse_json_value, whose
// failure text is returned as it stands, and only a parsed value reaches the record reader.
template <typename F>
Road value_road(F read) {
    return [read](const std::string& t) {
        auto v = parse_json_value(t);
        if (!v)
            return v.error();
        auto r = read(*v);
        return r ? std::string() : r.error();
    };
}

// From one fixture the walk builds three texts. The bare record must read. A text with an
// undeclared member holding a nested value fails with "unknown field" or reads, following
// refuses_undeclared. A text with a declared member repeated is refused by text roads and read by
// value roads.
TEST(Records, EveryRecordFollowsItsUndeclaredKeyAndDuplicateRules) {
    // `%` marks where the walk inserts a member into the record under test; `dup` is a member
    // that the record declares, with a valid value, so repeating it is the only fault.
    struct Case {
        std::string record;
        Road read;
        // True when the reader sees raw text and so can detect a repeated key; false when the text
        // is parsed to a value first.
        bool text_road;
        // Holds exactly one % at the start of the object under test; the walk replaces it with
        // nothing, with an extra member or with dup.
        std::string fixture;
        // Whether the record fails on a member it does not declare, rather than skipping it.
        bool refuses_undeclared;
        std::string dup;
    };
    // One session answer with a mark inside each of its four objects; the only lambda selects
    // which object the walk targets.
    const std::string session =
        "{%s'contractVersion':1,'sessionId':'@E','expiresAt':'2026-03-01T10:00:00Z',"
        "'actor':{%a'id':'@D','role':'owner','status':'active','permissions':[],'branchIds':[]},"
        "'organization':{%o'id':'@B'},'mfa':{%m'enabled':true,'ownerRequired':false}}";
    // Deletes the three marks not chosen and turns the chosen one into %; for example, mark "%a"
    // leaves % just inside the actor's opening brace.
    auto only = [](std::string s, const std::string& mark) {
        for (std::string m : {"%s", "%a", "%o", "%m"}) {
            if (m != mark)
                s = replace_all(s, m, "");
        }
        return replace_all(s, mark, "%");
    };
    // Pending puts % before its own members, so the inserted key lands in the outer object, not in
    // the event.
    const std::string pending = "{%'device':'@D','branch':'@B','event':" + kEventText + "}";
    // The same event wrapped in a one-element queue with % inside the event, to show the event's
    // rules still hold when it is read through the queue reader.
    const std::string event_in_pending =
        "[{'device':'@D','branch':'@B','event':" + replace_all(kEventText, "{", "{%") + "}]";
    // tpl_record and bio_template carry no % themselves; the cases below either prefix the
    // database object or mark the record's own brace.
    const std::string tpl_record = "{'id':'@E','finger':3,'bytes':'" + template_text() + "'}";
    const std::string bio_template = "{'id':'@E','finger':3,'print':'AQID'}";
    const std::string wbf =
        "{'adapter':'windows-wbf-private','deviceId':'@D','branchId':'@B','unitId':4,"
        "'databaseId':'@E'}";
    const std::string secugen =
        "{'adapter':'secugen-fdx','deviceId':'@D','branchId':'@B','deviceIndex':0,"
        "'expectedSerial':null}";
    const std::string terminal =
        "{'deviceId':'@D','branchId':'@B','address':'https://192.168.1.20','username':'u',"
        "'password':'test-only','caCertificatePem':null,'expectedSerial':null,"
        "'subjectType':'staff'}";
    // Wraps a single reader profile in a profiles list and marks the profile's opening brace; each
    // profile text has one "{'", so exactly one mark results.
    auto in_profiles = [](const std::string& profile) {
        return "{'selected':null,'readers':[" + replace_all(profile, "{'", "{%'") +
               "],'labels':{}}";
    };
    // Shared by the three profile cases, which all go through the whole-list reader.
    const Road profiles = text_road(read_reader_profiles_text);
    // The Hikvision profile is the terminal text with its opening brace cut off and the adapter
    // tag prepended as the first member. The TemplateDatabase and BiometricDatabase pairs differ
    // only in whether % sits in the outer object or in the inner record.
    const Case cases[] = {
        {"Session", value_road(read_session_value), false, only(session, "%s"), false,
         "'contractVersion':2,"},
        {"Actor", value_road(read_session_value), false, only(session, "%a"), false, "'role':'x',"},
        {"Organization", value_road(read_session_value), false, only(session, "%o"), false,
         "'id':'@D',"},
        {"Mfa", value_road(read_session_value), false, only(session, "%m"), false,
         "'enabled':false,"},
        {"AttendanceEvent", text_road(read_attendance_event_text), true,
         replace_all(kEventText, "{", "{%"), true, "'method':'face',"},
        {"AttendanceEvent in a queue", text_road(read_pending_queue_text), true, event_in_pending,
         true, "'outcome':'matched',"},
        {"Pending", text_road(read_pending_text), true, pending, false, "'device':'@B',"},
        {"ScannerReceipt", value_road(read_scanner_receipt_value), false,
         "{%'eventId':'@E','status':'recorded'}", false, "'status':'denied',"},
        {"ArchiveReceipt", value_road(read_archive_receipt_value), false,
         "{%'archived':true,'orgId':'@B','deviceId':'@D','branchId':'@B','eventId':'@E',"
         "'eventHash':'ab','archivedAt':'2026-03-01T10:00:00.000Z','replayed':false}",
         false, "'replayed':true,"},
        {"ReaderConfig legacy record", text_road(read_reader_config_text), true,
         "{%'deviceId':'@D','branchId':'@B','unitId':4,'databaseId':'@E'}", false, "'unitId':5,"},
        {"ReaderConfig argument", value_road(read_reader_config_value), false,
         "{%'deviceId':'@D','branchId':'@B','unitId':4,'databaseId':'@E'}", false, "'unitId':5,"},
        {"SecugenSetup argument", value_road(read_secugen_setup_value), false,
         "{%'deviceId':'@D','branchId':'@B','deviceIndex':0}", true, "'deviceIndex':1,"},
        {"TerminalSetup argument", value_road(read_terminal_setup_value), false,
         replace_all(terminal, "{'", "{%'"), true, "'username':'v',"},
        {"Wbf profile", profiles, true, in_profiles(wbf), false, "'unitId':5,"},
        {"SecuGen profile", profiles, true, in_profiles(secugen), true, "'deviceIndex':1,"},
        {"Hikvision profile", profiles, true,
         in_profiles("{'adapter':'hikvision-isapi'," + terminal.substr(1)), true,
         "'password':'other',"},
        {"ReaderProfiles", profiles, true, "{%'selected':null,'readers':[]}", false,
         "'selected':null,"},
        {"TemplateDatabase", text_road(read_template_database_text), true,
         "{%'version':1,'device':'@D','records':[" + tpl_record + "]}", true, "'version':1,"},
        {"TemplateRecord", text_road(read_template_database_text), true,
         "{'version':1,'device':'@D','records':[" + replace_all(tpl_record, "{", "{%") + "]}", true,
         "'finger':4,"},
        {"BiometricDatabase", text_road(read_biometric_database_text), true,
         "{%'templates':[" + bio_template + "]}", true, "'templates':[],"},
        {"BiometricTemplate", text_road(read_biometric_database_text), true,
         "{'templates':[" + replace_all(bio_template, "{", "{%") + "]}", true, "'finger':4,"},
        {"BiometricDatabaseList", text_road(read_biometric_database_list_text), true,
         "{%'databases':['@E']}", true, "'databases':[],"},
        {"TerminalSync", text_road(read_terminal_sync_text), true,
         "{%'since':'a','lastEnd':'b','cursor':null}", false, "'since':'c',"},
        {"TerminalCursor", text_road(read_terminal_sync_text), true,
         "{'since':'a','lastEnd':'b','cursor':{%'searchId':'@E','position':0,'startTime':'a',"
         "'endTime':'b'}}",
         true, "'position':1,"},
        {"CachedPreference", text_road(read_cached_preference_text), true,
         "{%'expires':10,'value':null}", false, "'expires':11,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        // base strips the mark, and reading it must give an empty failure text.
        const std::string base = fx(replace_all(c.fixture, "%", ""));
        // The inserted member holds an array containing null, to show an ignored member is skipped
        // whatever its value.
        const std::string extra = fx(replace_all(c.fixture, "%", "'zExtra':{'any':[1,null]},"));
        const std::string repeated = fx(replace_all(c.fixture, "%", c.dup));
        EXPECT_EQ(c.read(base), "") << base;

        const std::string extra_error = c.read(extra);
        // Only the "unknown field" substring is matched, so the wording around it may change.
        if (c.refuses_undeclared) {
            EXPECT_NE(extra_error.find("unknown field"), std::string::npos) << extra_error;
        } else {
            EXPECT_EQ(extra_error, "") << extra;
        }
        // An undeclared key repeated is skipped each time by a record that ignores them.
        const std::string twice = fx(replace_all(c.fixture, "%", "'zExtra':1,'zExtra':2,"));
        // A refusing record fails on the first occurrence and an ignoring one skips both, so on
        // both roads the outcome is the negation of refuses_undeclared.
        EXPECT_EQ(c.read(twice).empty(), !c.refuses_undeclared);

        const std::string dup_error = c.read(repeated);
        if (c.text_road) {
            EXPECT_NE(dup_error.find("duplicate field"), std::string::npos) << repeated;
        } else {
            EXPECT_EQ(dup_error, "") << repeated;  // the parsed value kept the last occurrence
        }
    }
}

// An event with a millisecond timestamp and a staff subject, shared by the golden and queue tests;
// fields are given in declaration order.
AttendanceEvent sample_event() {
    return AttendanceEvent{id(kEvent),
                           "secugen-0a1b",
                           SubjectType::staff,
                           AttendanceAction::check_out,
                           "2026-03-01T10:00:00.123Z",
                           "face",
                           "matched"};
}

TEST(Records, CanonicalEventTextGolden) {
    AttendanceEvent e = sample_event();
    // Mixes a quote, a control byte, a newline, two- and three-byte UTF-8 and a slash, so the
    // golden pins how each kind is written.
    e.member_reference = "say \"hi\"\x01\n caf\xc3\xa9 \xe2\x82\xac/";
    EXPECT_EQ(write_json_value(attendance_event_to_value(e)),
              "{\"action\":\"check_out\",\"eventId\":\"" + kEvent +
                  "\",\"memberReference\":\"say \\\"hi\\\"\\u0001\\n caf\xc3\xa9 \xe2\x82\xac/\","
                  "\"method\":\"face\",\"occurredAt\":\"2026-03-01T10:00:00.123Z\","
                  "\"outcome\":\"matched\",\"subjectType\":\"staff\"}");
    // The queued text of the same event keeps declaration order.
    EXPECT_EQ(write_attendance_event_text(sample_event()),
              "{\"eventId\":\"" + kEvent +
                  "\",\"memberReference\":\"secugen-0a1b\",\"subjectType\":\"staff\","
                  "\"action\":\"check_out\",\"occurredAt\":\"2026-03-01T10:00:00.123Z\","
                  "\"method\":\"face\",\"outcome\":\"matched\"}");
}

// A two-entry queue written and read back must compare equal; an empty queue writes "[]" and reads
// back as an empty vector.
TEST(Records, PendingQueueRoundTripDropsUndeclaredKeys) {
    std::vector<Pending> queue = {{id(kDevice), id(kBranch), sample_event()},
                                  {id(kOther), id(kBranch), sample_event()}};
    // A tab and UTF-8 in the second entry must survive the round trip through their written form.
    queue[1].event.member_reference = "tab\there \xc3\xa9";
    auto text = write_pending_queue_text(queue);
    // rfind with position 0 only matches at the start, so this checks that the text begins with
    // the first entry's device followed by its branch.
    EXPECT_EQ(text.rfind("[{\"device\":\"" + kDevice + "\",\"branch\":", 0), 0u);
    auto back = read_pending_queue_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, queue);
    EXPECT_EQ(write_pending_queue_text({}), "[]");
    EXPECT_EQ(*read_pending_queue_text("[]"), std::vector<Pending>{});

    // Any UUID form reads; the write gives the lower-case hyphenated form and no extra member.
    auto odd =
        read_pending_text(fx("{'x':1,'device':'{11111111-1111-4111-8111-111111111111}',"
                             "'branch':'22222222222242228222222222222222','event':" +
                             kEventText + "}"));
    // The braced and unhyphenated UUIDs and the undeclared 'x' must all be accepted for the
    // rewrite below to be reached.
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(write_pending_text(*odd),
              fx("{'device':'@D','branch':'@B','event':" + kEventText + "}"));
}

// A scanner receipt reads with only status and eventId and skips the extra 'x'; it then writes all
// seven members in sorted order, with null for each one not given.
TEST(Records, ReceiptsReadFromValuesAndBuildSortedValues) {
    auto minimal =
        read_scanner_receipt_value(json::parse(fx("{'status':'recorded','eventId':'@E','x':1}")));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(write_json_value(scanner_receipt_to_value(*minimal)),
              fx("{'attendanceId':null,'duplicate':null,'eventId':'@E','reason':null,"
                 "'simulation':null,'status':'recorded','subjectType':null}"));
    // A receipt with every optional member set must read back equal from its own value.
    ScannerReceipt full{id(kEvent), ReceiptStatus::denied, id(kOther), SubjectType::member, false,
                        true,       "branch_denied"};
    EXPECT_EQ(*read_scanner_receipt_value(scanner_receipt_to_value(full)), full);
    // Status names are matched case-sensitively, so 'Recorded' is refused.
    EXPECT_FALSE(
        read_scanner_receipt_value(json::parse(fx("{'status':'Recorded','eventId':'@E'}"))));

    ArchiveReceipt archive{
        true, id(kBranch), id(kDevice), id(kBranch), id(kEvent), "ab12", "2026-03-01T10:00:00.000Z",
        false};
    // Archive receipts also write sorted keys, and replayed is required: removing it from a value
    // that read makes the read fail.
    json value = archive_receipt_to_value(archive);
    EXPECT_EQ(write_json_value(value),
              fx("{'archived':true,'archivedAt':'2026-03-01T10:00:00.000Z','branchId':'@B',"
                 "'deviceId':'@D','eventHash':'ab12','eventId':'@E','orgId':'@B',"
                 "'replayed':false}"));
    EXPECT_EQ(*read_archive_receipt_value(value), archive);
    value.erase("replayed");
    EXPECT_FALSE(read_archive_receipt_value(value));
}

// The base answer has a +02:00 offset and a repeated branch id; MFA is a placeholder that each
// case replaces with its own mfa text, which may be empty.
TEST(Records, SessionAnswers) {
    const std::string base =
        "{'contractVersion':1,'sessionId':'@E','expiresAt':'2026-03-01T12:00:00+02:00',"
        "'actor':{'id':'@D','role':'owner','status':'active','permissions':['attendance:write'],"
        "'branchIds':['@B','@B']},'organization':{'id':'@B'}MFA}";
    struct Case {
        std::string mfa;  // replaces MFA in the base answer
        bool ok;
        // Empty when the answer has no mfa member or has mfa set to null.
        std::optional<Mfa> expected;
    };
    // Cases: mfa absent or null gives no Mfa; staffRequired may be missing (reads false) but not
    // null; ownerRequired is required; an undeclared 'x' inside mfa is skipped; a non-object mfa
    // fails.
    const Case cases[] = {
        {"", true, std::nullopt},
        {",'mfa':null", true, std::nullopt},
        {",'mfa':{'enabled':true,'ownerRequired':true}", true, Mfa{true, true, false}},
        {",'mfa':{'enabled':false,'ownerRequired':true,'staffRequired':true,'x':[]}", true,
         Mfa{false, true, true}},
        {",'mfa':{'enabled':true,'ownerRequired':true,'staffRequired':null}", false, {}},
        {",'mfa':{'enabled':true}", false, {}},
        {",'mfa':'on'", false, {}},
    };
    for (const auto& c : cases) {
        auto s = read_session_value(json::parse(fx(replace_all(base, "MFA", c.mfa))));
        ASSERT_EQ(s.has_value(), c.ok) << c.mfa;
        if (s) {
            EXPECT_EQ(s->mfa, c.expected) << c.mfa;
        }
    }
    auto s = *read_session_value(json::parse(fx(replace_all(base, "MFA", ""))));
    // 12:00 at +02:00 is stored as the instant 10:00Z, so the offset is folded into the time
    // rather than kept.
    EXPECT_EQ(s.expires_at, *parse_rfc3339("2026-03-01T10:00:00Z"));
    // Repeated branch ids are kept as given, not deduplicated.
    EXPECT_EQ(s.actor.branch_ids, (std::vector<Uuid>{id(kBranch), id(kBranch)}));
    // Clearing the original's permissions leaves the copy's list intact, so a Session copy holds
    // its own vectors.
    Session copy = s;
    s.actor.permissions.clear();
    EXPECT_EQ(copy.actor.permissions, std::vector<std::string>{"attendance:write"});

    struct Bad {
        std::string from, to;
    };
    // Each row breaks one piece of a valid answer: 4294967296, -1, 1.5 and '1' as contractVersion
    // fail, while the final check accepts 4294967295. Also refused: an offset minute of 60, month
    // 13, a non-UUID branch id, a missing organization and an organization without id.
    const Bad bad[] = {
        {"'contractVersion':1", "'contractVersion':4294967296"},
        {"'contractVersion':1", "'contractVersion':-1"},
        {"'contractVersion':1", "'contractVersion':1.5"},
        {"'contractVersion':1", "'contractVersion':'1'"},
        {"+02:00", "+02:60"},
        {"2026-03-01", "2026-13-01"},
        {"'branchIds':['@B','@B']", "'branchIds':['@B','nope']"},
        {",'organization':{'id':'@B'}", ""},
        {"'organization':{'id':'@B'}", "'organization':{}"},
    };
    for (const auto& b : bad) {
        auto text = fx(replace_all(replace_all(base, "MFA", ""), b.from, b.to));
        EXPECT_FALSE(read_session_value(json::parse(text))) << b.to;
    }
    EXPECT_TRUE(read_session_value(json::parse(fx(replace_all(
        replace_all(base, "MFA", ""), "'contractVersion':1", "'contractVersion':4294967295")))));
}

// A Hikvision terminal setup with every optional member set, used by the profiles test.
TerminalSetup sample_terminal() {
    return TerminalSetup{id(kOther),   id(kBranch),          "https://192.168.1.20",
                         "reader",     "test-only-password", "-----BEGIN CERTIFICATE-----\n",
                         "DS-K1T0001", SubjectType::staff};
}

// Profiles holding one reader of each kind and three labels set out of order must read back equal.
TEST(Records, ReaderProfilesRoundTripAndForms) {
    ReaderProfiles p;
    p.selected = id(kOther);
    // 4294967295 is the largest unitId the test uses, and it must survive the round trip.
    p.readers.push_back(ReaderConfig{id(kDevice), id(kBranch), 4294967295u, id(kEvent)});
    p.readers.push_back(sample_terminal());
    p.readers.push_back(SecugenSetup{id(kEvent), id(kBranch), 2, std::nullopt});
    // Labels are inserted as kOther, kDevice, kEvent, to show the written order does not follow
    // insertion order.
    p.labels[id(kOther)] = "Front \"desk\"";
    p.labels[id(kDevice)] = "Gym \xc3\xa9";
    p.labels[id(kEvent)] = "Back";
    auto text = write_reader_profiles_text(p);
    auto back = read_reader_profiles_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    // Labels in ascending UUID order whatever order they were set in.
    EXPECT_LT(text.find("\"" + kDevice + "\":\"Gym"), text.find("\"" + kEvent + "\":\"Back"));
    EXPECT_LT(text.find("\"" + kEvent + "\":\"Back"), text.find("\"" + kOther + "\":\"Front"));
    // A SecuGen setup with no expected serial is written with an explicit null and the adapter tag
    // first.
    EXPECT_NE(text.find(fx("{'adapter':'secugen-fdx','deviceId':'@E','branchId':'@B',"
                           "'deviceIndex':2,'expectedSerial':null}")),
              std::string::npos);
    // Element 1 is the TerminalSetup, whose adapter is reported as Hikvision.
    EXPECT_EQ(profile_device_id(p.readers[1]), id(kOther));
    EXPECT_EQ(profile_adapter(p.readers[1]), kAdapterHikvision);

    // Empty profiles still write all three members.
    EXPECT_EQ(write_reader_profiles_text({}), R"({"selected":null,"readers":[],"labels":{}})");

    struct Case {
        std::string text;
        bool ok;
    };
    const std::string wbf_members = "'deviceId':'@D','branchId':'@B','unitId':4,'databaseId':'@E'";
    // The adapter tag is required, may stand last, must be a known name and a string, and may not
    // repeat even with the same value. readers is required; labels may be absent but not null, and
    // its keys must be UUIDs with string values.
    const Case cases[] = {
        {"{'readers':[{" + wbf_members + ",'adapter':'windows-wbf-private'}]}", true},
        {"{'readers':[{" + wbf_members + "}]}", false},
        {"{'readers':[{'adapter':'hikvision'," + wbf_members + "}]}", false},
        {"{'readers':[{'adapter':'windows-wbf-private','adapter':'windows-wbf-private'," +
             wbf_members + "}]}",
         false},
        {"{'readers':[{'adapter':null," + wbf_members + "}]}", false},
        {"{'readers':['windows-wbf-private']}", false},
        {"{'readers':[],'labels':null}", false},
        {"{'labels':{}}", false},
        {"{'readers':[],'labels':{'not-a-uuid':'x'}}", false},
        {"{'readers':[],'labels':{'@D':1}}", false},
        {"{'readers':[],'selected':'@D','labels':{'@D':'a','{11111111-1111-4111-8111-"
         "111111111111}':'a'}}",
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_reader_profiles_text(fx(c.text)).has_value(), c.ok) << c.text;

    // The tag may stand last; it is written first. Repeated labels of one UUID: the later wins.
    auto tagged_last =
        read_reader_profile_text(fx("{" + wbf_members + ",'adapter':'windows-wbf-private'}"));
    ASSERT_TRUE(tagged_last);
    EXPECT_EQ(write_reader_profile_text(*tagged_last),
              fx("{'adapter':'windows-wbf-private'," + wbf_members + "}"));
    auto labels = read_reader_profiles_text(
        fx("{'readers':[],'labels':{'@D':'first','URN:UUID:" + kDevice + "':'second'}}"));
    ASSERT_TRUE(labels);
    // The upper-case URN spelling names the same UUID, so the later 'second' replaces 'first' and
    // a single entry remains.
    EXPECT_EQ(labels->labels.at(id(kDevice)), "second");
    EXPECT_EQ(labels->labels.size(), 1u);
}

// The pairing argument reads either as a four-element array in the order device, branch, unit,
// database, or as an object in any key order with the undeclared 'name' skipped; each accepted
// form yields the same ReaderConfig.
TEST(Records, ReaderConfigArgumentForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Arrays of three or five elements, a quoted unit, swapped positions, a negative or fractional
    // unitId and a missing databaseId all fail.
    const Case cases[] = {
        {"['@D','@B',7,'@E']", true},
        {"{'databaseId':'@E','unitId':7,'name':'Desk','branchId':'@B','deviceId':'@D'}", true},
        {"['@D','@B',7]", false},
        {"['@D','@B',7,'@E',1]", false},
        {"['@D','@B','7','@E']", false},
        {"['@D',7,'@B','@E']", false},
        {"{'deviceId':'@D','branchId':'@B','unitId':-1,'databaseId':'@E'}", false},
        {"{'deviceId':'@D','branchId':'@B','unitId':7.5,'databaseId':'@E'}", false},
        {"{'deviceId':'@D','branchId':'@B','unitId':7}", false},
    };
    for (const auto& c : cases) {
        auto r = read_reader_config_value(json::parse(fx(c.text)));
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(*r, (ReaderConfig{id(kDevice), id(kBranch), 7, id(kEvent)}));
        }
    }
    // Only the pairing argument takes the array form.
    EXPECT_FALSE(read_reader_config_text(fx("['@D','@B',7,'@E']")));
    EXPECT_FALSE(read_secugen_setup_value(json::parse(fx("['@D','@B',0,null]"))));

    // Optional members absent and null read alike.
    auto absent =
        read_secugen_setup_value(json::parse(fx("{'deviceId':'@D','branchId':'@B',"
                                                "'deviceIndex':0}")));
    auto null = read_secugen_setup_value(
        json::parse(fx("{'deviceId':'@D','branchId':'@B','deviceIndex':0,'expectedSerial':null}")));
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(*absent, *null);
    // An absent expectedSerial leaves the optional empty.
    EXPECT_FALSE(absent->expected_serial);
}

// The empty database writes 74 characters: 23 before the UUID, 36 for the UUID and 15 after it.
TEST(Records, TemplateDatabaseSizeAndTemplateText) {
    TemplateDatabase empty{1, id(kDevice), {}};
    auto text = write_template_database_text(empty);
    EXPECT_EQ(text, "{\"version\":1,\"device\":\"" + kDevice + "\",\"records\":[]}");
    EXPECT_EQ(text.size(), 74u);
    EXPECT_EQ(*read_template_database_text(text), empty);

    // Finger 10 with every byte set to 0xA5 must round trip.
    TemplateDatabase one{1, id(kDevice), {TemplateRecord{id(kEvent), 10, {}}}};
    one.records[0].bytes.fill(0xA5);
    EXPECT_EQ(*read_template_database_text(write_template_database_text(one)), one);

    const std::string good = template_text(0x5A);
    // The 400 bytes make 133 full groups plus one leftover byte, written as two characters and
    // "=="; 134 groups of four characters give 536.
    ASSERT_EQ(good.size(), 536u);
    // Replacing the two pads with "AA" keeps 536 characters but decodes to 402 bytes, so it fails
    // on length, not encoding.
    std::string unpadded = good.substr(0, 534) + "AA";
    std::string url = good;
    // '-' and '_' are URL-alphabet characters and are refused, and so is a newline inside the
    // text, which the fixture writes as \n in JSON.
    url[10] = '-';
    std::string underscore = good;
    underscore[10] = '_';
    std::string newline = good;
    newline[100] = '\n';
    std::string loose_bits = good;
    loose_bits[533] = 'B';  // 400 bytes leave 4 unused bits in the last data character
    struct Case {
        std::string bytes;
        std::string error;  // "" when it reads
    };
    const std::string length = "Invalid protected template length.";
    const std::string encoding = "Invalid protected template encoding.";
    // A 535- or 537-character text, or one that decodes to other than 400 bytes, gives the length
    // error; a foreign character or non-zero unused bits give the encoding error.
    const Case cases[] = {
        {good, ""},           {unpadded, length},     {good.substr(0, 535), length},
        {good + "=", length}, {url, encoding},        {underscore, encoding},
        {newline, encoding},  {loose_bits, encoding},
    };
    for (const auto& c : cases) {
        auto db = read_template_database_text(
            fx("{'version':1,'device':'@D','records':[{'id':'@E','finger':1,'bytes':'" +
               replace_all(c.bytes, "\n", "\\n") + "'}]}"));
        if (c.error.empty()) {
            EXPECT_TRUE(db) << db.error();
        } else {
            ASSERT_FALSE(db);
            EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
        }
    }
    // finger 0 and 11 read while 256 fails, unlike the 1 to 10 rule of the biometric database.
    for (const auto& [finger, ok] : {std::pair{"0", true}, {"11", true}, {"256", false}}) {
        auto db = read_template_database_text(
            fx("{'version':1,'device':'@D','records':[{'id':'@E','finger':" + std::string(finger) +
               ",'bytes':'" + good + "'}]}"));
        EXPECT_EQ(db.has_value(), ok) << finger;
    }
}

// Prints can be any length: three bytes write as "AQID", and ninety bytes of 0xA5 also round trip.
TEST(Records, BiometricDatabaseReadsOnlyWhatItWrites) {
    const BiometricDatabase two{{BiometricTemplate{id(kEvent), 2, {1, 2, 3}},
                                 BiometricTemplate{id(kOther), 10, Bytes(90, 0xA5)}}};
    const std::string text = write_biometric_database_text(two);
    const std::string first =
        "{\"templates\":[{\"id\":\"" + kEvent + "\",\"finger\":2,\"print\":\"AQID\"},";
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(*read_biometric_database_text(text), two);
    // Whether the enrollment made its print or took the sensor's copy, written whenever known.
    const BiometricDatabase marked{{BiometricTemplate{id(kEvent), 2, {1, 2, 3}, true},
                                    BiometricTemplate{id(kOther), 10, {4}, false}}};
    const std::string marked_text = write_biometric_database_text(marked);
    // made is written after print, and only when the template carries a value for it.
    EXPECT_EQ(marked_text, "{\"templates\":[{\"id\":\"" + kEvent +
                               "\",\"finger\":2,\"print\":\"AQID\",\"made\":true},{\"id\":\"" +
                               kOther + "\",\"finger\":10,\"print\":\"BA==\",\"made\":false}]}");
    EXPECT_EQ(*read_biometric_database_text(marked_text), marked);
    EXPECT_EQ(*read_biometric_database_text("{\"templates\":[]}"), BiometricDatabase{});
    // The templates it deleted, with the print of a copy that still waits to leave the sensor;
    // a record saved before it kept them has none.
    const BiometricDatabase deleted{{}, {DeletedTemplate{id(kEvent)}, {id(kOther), Bytes{4}}}};
    const std::string deleted_text = write_biometric_database_text(deleted);
    EXPECT_EQ(deleted_text, "{\"templates\":[],\"deleted\":[{\"id\":\"" + kEvent +
                                "\"},{\"id\":\"" + kOther + "\",\"print\":\"BA==\"}]}");
    EXPECT_EQ(*read_biometric_database_text(deleted_text), deleted);
    // The deleted member is left out when there is nothing in it.
    EXPECT_EQ(write_biometric_database_text(two).find("deleted"), std::string::npos);

    const std::string nil = "00000000-0000-0000-0000-000000000000";
    // Builds a one-template database with the shared id followed by the given members.
    auto one = [](const std::string& member) {
        return fx("{'templates':[{'id':'@E'," + member + "}]}");
    };
    struct Case {
        std::string text;
        std::string error;  // "" when it reads
    };
    // finger must be 1 to 10. print must be non-empty canonical base64, so missing padding, a set
    // unused bit as in 'AQJ=' and '-' fail. made must be a boolean when present. Ids may not be
    // nil or repeat in templates or in deleted. A deleted print may be absent but not null or
    // empty, and deleted takes no made member and must be an array.
    const Case cases[] = {
        {one("'finger':1,'print':'AQID'"), ""},
        {one("'finger':10,'print':'AQID'"), ""},
        {one("'finger':0,'print':'AQID'"), "outside 1 to 10"},
        {one("'finger':11,'print':'AQID'"), "outside 1 to 10"},
        {one("'finger':1,'print':''"), "canonical base64"},
        {one("'finger':1,'print':'AQI'"), "canonical base64"},
        {one("'finger':1,'print':'AQJ='"), "canonical base64"},
        {one("'finger':1,'print':'AQ-D'"), "canonical base64"},
        {one("'finger':1,'print':1"), "expected a string"},
        {one("'finger':1,'print':'AQID','made':null"), "invalid type"},
        {one("'finger':1,'print':'AQID','made':1"), "invalid type"},
        {fx("{'templates':[{'id':'" + nil + "','finger':1,'print':'AQID'}]}"), "nil"},
        {fx("{'templates':[{'id':'@E','finger':1,'print':'AQID'},"
            "{'id':'@E','finger':2,'print':'BAUG'}]}"),
         "repeated"},
        {fx("{'templates':[],'deleted':[{'id':'@E'},{'id':'@E','print':'AQID'}]}"), "repeated"},
        {fx("{'templates':[],'deleted':[{'id':'" + nil + "'}]}"), "nil"},
        {fx("{'templates':[],'deleted':[{'id':'@E','print':''}]}"), "canonical base64"},
        {fx("{'templates':[],'deleted':[{'id':'@E','print':null}]}"), "expected a string"},
        {fx("{'templates':[],'deleted':[{'id':'@E','made':true}]}"), "unknown field"},
        {fx("{'templates':[],'deleted':{}}"), "invalid type"},
    };
    for (const auto& c : cases) {
        auto db = read_biometric_database_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(db) << c.text << ": " << db.error();
        } else {
            ASSERT_FALSE(db) << c.text;
            EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
        }
    }
}

// The list writes its ids in the given order and reads back equal; an empty array reads as an
// empty list.
TEST(Records, BiometricDatabaseListReadsOnlyWhatItWrites) {
    const BiometricDatabaseList two{{id(kEvent), id(kOther)}};
    const std::string text = write_biometric_database_list_text(two);
    EXPECT_EQ(text, "{\"databases\":[\"" + kEvent + "\",\"" + kOther + "\"]}");
    EXPECT_EQ(*read_biometric_database_list_text(text), two);
    EXPECT_EQ(*read_biometric_database_list_text("{\"databases\":[]}"), BiometricDatabaseList{});
    struct Case {
        std::string text;
        std::string error;
    };
    // A nil id, an id repeated anywhere in the list, a non-UUID entry and a missing databases
    // member each fail with their own message fragment.
    const Case cases[] = {
        {fx("{'databases':['00000000-0000-0000-0000-000000000000']}"), "nil"},
        {fx("{'databases':['@E','@D','@E']}"), "repeated"},
        {fx("{'databases':['not an id']}"), "UUID"},
        {fx("{}"), "missing field"},
    };
    for (const auto& c : cases) {
        auto list = read_biometric_database_list_text(c.text);
        ASSERT_FALSE(list) << c.text;
        EXPECT_NE(list.error().find(c.error), std::string::npos) << list.error();
    }
}

// A list begun afresh after one that could not be read says so; any other list is written as
// before.
TEST(Records, BiometricDatabaseListBegunAfreshSaysSo) {
    const BiometricDatabaseList fresh{{id(kEvent)}, true};
    const std::string text = write_biometric_database_list_text(fresh);
    EXPECT_EQ(text, "{\"databases\":[\"" + kEvent + "\"],\"incomplete\":true}");
    EXPECT_EQ(*read_biometric_database_list_text(text), fresh);
    // incomplete false reads but is not written back, so the text matches a list that was never
    // marked.
    EXPECT_EQ(write_biometric_database_list_text(
                  *read_biometric_database_list_text(fx("{'databases':[],'incomplete':false}"))),
              "{\"databases\":[]}");
    // incomplete must be a boolean.
    EXPECT_FALSE(read_biometric_database_list_text(fx("{'databases':[],'incomplete':1}")));
}

// A fresh sync writes its cursor as null, and a text without a cursor reads as having none.
TEST(Records, TerminalSyncAndCachedPreference) {
    const std::string t = "2026-03-01T10:00:00.000Z";
    TerminalSync fresh{t, t, std::nullopt};
    EXPECT_EQ(write_terminal_sync_text(fresh),
              "{\"since\":\"" + t + "\",\"lastEnd\":\"" + t + "\",\"cursor\":null}");
    auto without = read_terminal_sync_text("{\"since\":\"a\",\"lastEnd\":\"b\"}");
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->cursor);
    // A cursor position of 4294967295 round trips; -1 is refused by the check that follows.
    TerminalSync open{t, t, TerminalCursor{id(kEvent), 4294967295u, t, "2026-03-01T22:00:00.000Z"}};
    EXPECT_EQ(*read_terminal_sync_text(write_terminal_sync_text(open)), open);
    EXPECT_FALSE(read_terminal_sync_text(
        fx("{'since':'a','lastEnd':'b','cursor':{'searchId':'@E','position':-1,'startTime':'a',"
           "'endTime':'b'}}")));

    struct Case {
        std::string text;
        std::optional<std::string> written;  // none when it fails to read
    };
    const Case cases[] = {
        {R"({"expires":5,"value":null})", R"({"expires":5,"value":null})"},
        {R"({"value":{"b":1,"a":[{"d":0,"c":"\u00e9"}]},"expires":-3,"x":1})",
         R"({"expires":-3,"value":{"a":[{"c":"é","d":0}],"b":1}})"},
        {R"({"expires":5,"value":{"a":1,"a":2}})", R"({"expires":5,"value":{"a":2}})"},
        {R"({"expires":5})", std::nullopt},
        {R"({"expires":5.5,"value":1})", std::nullopt},
        {R"({"expires":"5","value":1})", std::nullopt},
        {R"({"expires":null,"value":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = read_cached_preference_text(c.text);
        ASSERT_EQ(p.has_value(), c.written.has_value()) << c.text;
        if (p) {
            EXPECT_EQ(write_cached_preference_text(*p), *c.written);
        }
    }
}

// Reader descriptions keep declaration order rather than sorting, escape the quote, backslash and
// newline, and pass UTF-8 through unchanged.
TEST(Records, ReaderDescriptionAndEnrollmentResultGoldens) {
    ReaderDescription secugen{3, "SecuGen", "FDx USB reader", "USB index 3", "secugen-fdx", false};
    EXPECT_EQ(write_reader_description_text(secugen),
              R"({"id":3,"manufacturer":"SecuGen","model":"FDx USB reader",)"
              R"("description":"USB index 3","adapter":"secugen-fdx","privatePool":false})");
    ReaderDescription unit{7,
                           "Ma\"ker\\",
                           "M\xc3\xb6"
                           "del",
                           "Line\nTwo",
                           "windows-wbf-private",
                           true};
    // A description list is the single-item texts joined by commas inside brackets, so the second
    // element must equal the single-item golden above.
    EXPECT_EQ(write_reader_descriptions_text(std::vector{unit, secugen}),
              "[{\"id\":7,\"manufacturer\":\"Ma\\\"ker\\\\\",\"model\":\"M\xc3\xb6"
              "del\","
              "\"description\":\"Line\\nTwo\",\"adapter\":\"windows-wbf-private\","
              "\"privatePool\":true}," +
                  write_reader_description_text(secugen) + "]");
    EXPECT_EQ(write_reader_descriptions_text({}), "[]");
    // The enrollment result writes reference and then duplicateEnrollment, for either value of the
    // flag.
    const std::string ref = "secugen-" + std::string(32, 'a');
    EXPECT_EQ(write_enrollment_result_text({ref, false}),
              "{\"reference\":\"" + ref + "\",\"duplicateEnrollment\":false}");
    EXPECT_EQ(write_enrollment_result_text({ref, true}),
              "{\"reference\":\"" + ref + "\",\"duplicateEnrollment\":true}");
}

}  // namespace
}  // namespace bv::records
