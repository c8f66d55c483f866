// desktop_status and desktop_pending_attendance against the fake workspace, over real protected
// files in a temporary folder and the in-memory credential store.
#include "commands/status_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "command_test_fixture.hpp"
#include "core/pending_queue.hpp"
#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"
#include "peers/fake_workspace.hpp"
#include "peers/session_json.hpp"
#include "peers/signed_in_desktop.hpp"
#include "readers/reader_profiles.hpp"
#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_profiles.hpp"

namespace bv::commands {
namespace {

using json = nlohmann::json;
using records::Pending;
using test::outcome;

// Every text passed below is a well-formed id, so the parse result is dereferenced without a
// check.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

// kOrg and kMe are the caller's organization and account. kColleague and kThird are other staff
// accounts whose queues appear in an owner's listings.
const Uuid kOrg = id("44444444-4444-4444-8444-444444444444");
const Uuid kMe = id("22222222-2222-4222-8222-222222222222");
const Uuid kColleague = id("33333333-3333-4333-8333-333333333333");
const Uuid kThird = id("66666666-6666-4666-8666-666666666666");
// kBranch is the caller's default branch and kOtherBranch lies outside it. kDesk, kUsb and
// kTerminal are the three readers built by saved_readers.
const Uuid kBranch = id("b1b1b1b1-0000-4000-8000-000000000001");
const Uuid kOtherBranch = id("b2b2b2b2-0000-4000-8000-000000000002");
const Uuid kDesk = id("d1d1d1d1-0000-4000-8000-000000000001");
const Uuid kUsb = id("d2d2d2d2-0000-4000-8000-000000000002");
const Uuid kTerminal = id("d3d3d3d3-0000-4000-8000-000000000003");
const Uuid kDatabase = id("dbdbdbdb-0000-4000-8000-000000000001");

// Whole "error:" outcomes that several tests compare against.
const std::string kRefresh = "error:Refresh the pending scan list.";
const std::string kIndexFull =
    "error:Review this installation's saved scan accounts with Brelvanta support.";
const std::string kUnverified = "error:Protected record could not be verified.";

// The fake clock starts at 2025-12-06T05:46:40Z.
constexpr const char* kMinuteAgo = "2025-12-06T05:45:40.000Z";
// Thirteen hours before the clock. A scan this old is flagged "needsReview" in the pending list,
// while one from kMinuteAgo is not.
constexpr const char* kThirteenHoursAgo = "2025-12-05T16:46:40.000Z";

// The actor is always kMe in kOrg. Role, permissions and branches vary by test, and the branch
// list defaults to kBranch alone.
json session_json(const std::string& role, std::vector<std::string> permissions,
                  std::vector<Uuid> branches = {kBranch}) {
    std::vector<std::string> branch_ids;
    for (const Uuid& b : branches)
        branch_ids.push_back(b.to_string());
    return test::session_json({.actor = kMe.to_string(),
                               .role = role,
                               .permissions = std::move(permissions),
                               .branches = std::move(branch_ids),
                               .organization = kOrg.to_string()});
}

// Every call draws a fresh random event id, so two scans never compare equal even with the same n.
// The reference is "m-" followed by n, and the reader is always kDesk.
Pending scan(const Uuid& branch, int n, const char* occurred_at = kMinuteAgo) {
    Pending p;
    p.device = kDesk;
    p.branch = branch;
    p.event.event_id = uuid_v4();
    p.event.member_reference = "m-" + std::to_string(n);
    p.event.subject_type = records::SubjectType::staff;
    p.event.action = records::AttendanceAction::check_out;
    p.event.occurred_at = occurred_at;
    p.event.method = "fingerprint";
    p.event.outcome = "matched";
    return p;
}

// Numbered from 0, so scans(3) has references m-0, m-1 and m-2, all in one branch.
std::vector<Pending> scans(int count, const Uuid& branch = kBranch) {
    std::vector<Pending> queue;
    for (int i = 0; i < count; ++i)
        queue.push_back(scan(branch, i));
    return queue;
}

// kDesk and the terminal sit in kBranch, kUsb in kOtherBranch, and kDesk is selected. The
// terminal's sign-in and serial must stay out of the status answer.
records::ReaderProfiles saved_readers() {
    records::ReaderProfiles profiles;
    profiles.readers.push_back(records::ReaderConfig{kDesk, kBranch, 7, kDatabase});
    profiles.readers.push_back(records::SecugenSetup{kUsb, kOtherBranch, 2, "SN-1"});
    records::TerminalSetup terminal;
    terminal.device_id = kTerminal;
    terminal.branch_id = kBranch;
    terminal.address = "https://192.168.1.20";
    terminal.username = "test-user";
    terminal.password = "test-only";
    terminal.expected_serial = "T-1";
    terminal.subject_type = records::SubjectType::staff;
    profiles.readers.push_back(terminal);
    profiles.selected = kDesk;
    return profiles;
}

// The in-memory store, with a hook run at the n-th read from the time it is set.
class HookedCredentials : public test::FakeCredentialStore {
  public:
    // Reads are counted from this call, so at_read(2, h) runs h after the second read that
    // follows, not the second read overall.
    void at_read(int n, std::function<void()> hook) {
        countdown_ = n;
        hook_ = std::move(hook);
    }
    core::CredentialRead read(std::string_view account) override {
        auto result = test::FakeCredentialStore::read(account);
        // The countdown only moves while a hook is set. std::exchange clears the hook before
        // calling it, so it fires once. It fires after the underlying read, whose result is
        // returned unchanged.
        if (hook_ && --countdown_ == 0)
            std::exchange(hook_, nullptr)();
        return result;
    }

  private:
    int countdown_ = 0;
    std::function<void()> hook_;
};

// A signed-in workspace window, a real protected folder and an in-memory credential store.
struct StatusFixture : test::SignedInDesktop {
    // The default caller is an owner holding both permissions, the only combination under which
    // saved readers are listed.
    explicit StatusFixture(json session = session_json("owner",
                                                       {"attendance:write", "organization:write"}))
        : SignedInDesktop({.session = std::move(session),
                           .credentials = std::make_shared<HookedCredentials>()}) {
        // Points the command fixture at this desktop's window, folder and credential store.
        f.use(*this);
    }

    std::string status() { return outcome(f.run(commands::status)); }
    std::string pending(const std::string& args = "{}") {
        // Arguments are checked before the command runs. A rejection comes back as "args:" plus
        // its text, which keeps argument errors apart from the command's own errors.
        auto runner = prepare_pending_attendance(Arguments("desktop_pending_attendance", args));
        return runner ? outcome(f.run(*runner)) : "args:" + runner.error();
    }

    void put_text(const std::string& key, const std::string& text) {
        // Holds the storage lock and seals the text with the installation credentials, the same
        // way the commands store their records.
        auto held = core::lock_storage(f.desktop->protected_folder);
        ASSERT_TRUE(core::save_protected_text(*held, *credentials, key, text));
    }
    void put_queue(const Uuid& account, const std::vector<Pending>& queue) {
        put_text(core::pending_queue_key(kOrg, account), records::write_pending_queue_text(queue));
    }
    void put_index(const std::vector<Uuid>& accounts) {
        put_text(core::pending_staff_index_key(kOrg),
                 core::write_pending_staff_index_text(accounts));
    }
    void put_profiles(const records::ReaderProfiles& profiles) {
        put_text(readers::reader_profiles_key(kOrg), records::write_reader_profiles_text(profiles));
    }
    // Plain text in place of a sealed record makes its next load fail verification, which surfaces
    // as kUnverified.
    void damage(const std::string& key) {
        std::ofstream(core::protected_record_path(folder, key)) << "not a sealed record";
    }
    // Raw file bytes, or nothing when the file is absent. Comparing them shows whether a command
    // rewrote or created a record.
    std::optional<std::string> file_of(const std::string& key) const {
        std::ifstream in(core::protected_record_path(folder, key), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A missing index and an unreadable one both come back empty.
    std::vector<Uuid> index() {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto text =
            core::load_protected_text(*held, *credentials, core::pending_staff_index_key(kOrg));
        if (!text || !*text)
            return {};
        return core::read_pending_staff_index_text(**text).value_or(std::vector<Uuid>{});
    }
    std::vector<Pending> queue_of(const Uuid& account) {
        auto held = core::lock_storage(f.desktop->protected_folder);
        auto text =
            core::load_protected_text(*held, *credentials, core::pending_queue_key(kOrg, account));
        if (!text || !*text)
            return {};
        return records::read_pending_queue_text(**text).value_or(std::vector<Pending>{});
    }
    // Counts the label requests sent for one reader.
    std::size_t access_requests(const Uuid& device) const {
        return workspace
            .requests_to("/api/vkm/v1/organization/scanners/" + device.to_string() +
                         "/attendance-access")
            .size();
    }

    // The base's credentials are the HookedCredentials created in the constructor, so this cast
    // reaches at_read.
    const std::shared_ptr<HookedCredentials> hooked =
        std::static_pointer_cast<HookedCredentials>(credentials);
    test::CommandFixture f;
};

// Records a failure unless the outcome starts with "ok:". It then parses the remainder, and a
// failed outcome yields a null value.
json answer_of(const std::string& result) {
    EXPECT_EQ(result.rfind("ok:", 0), 0u) << result;
    return result.rfind("ok:", 0) == 0 ? json::parse(result.substr(3)) : json();
}

// The event ids of a page's items, and its "nextOffset".
std::vector<std::string> listed(const json& page) {
    std::vector<std::string> ids;
    for (const json& item : page.at("items"))
        ids.push_back(item.at("eventId"));
    return ids;
}

// At most count ids starting at from. For a queue of 101 scans, ids_of(queue, 100, 100) gives a
// single id.
std::vector<std::string> ids_of(const std::vector<Pending>& queue, std::size_t from = 0,
                                std::size_t count = SIZE_MAX) {
    std::vector<std::string> ids;
    for (std::size_t i = from; i < queue.size() && ids.size() < count; ++i)
        ids.push_back(queue[i].event.event_id.to_string());
    return ids;
}

// The desk's label is saved, so it is shown without any request. "pending" counts the caller's two
// scans. "readers" lists only the desk and the terminal in kBranch, not kUsb.
TEST(Status, AnswersTheWholeStatusOfOneFixture) {
    StatusFixture x;
    auto profiles = saved_readers();
    profiles.labels[kDesk] = "Front desk";
    x.put_profiles(profiles);
    x.put_queue(kMe, scans(2));

    const std::string desk =
        R"({"adapter":"windows-wbf-private","branchId":"b1b1b1b1-0000-4000-8000-000000000001",)"
        R"("databaseId":"dbdbdbdb-0000-4000-8000-000000000001",)"
        R"("deviceId":"d1d1d1d1-0000-4000-8000-000000000001","label":"Front desk","unitId":7})";
    // The terminal's sign-in, serial and the reader of another branch are never shown.
    const std::string terminal =
        R"({"adapter":"hikvision-isapi","address":"https://192.168.1.20",)"
        R"("branchId":"b1b1b1b1-0000-4000-8000-000000000001",)"
        R"("deviceId":"d3d3d3d3-0000-4000-8000-000000000003","subjectType":"staff"})";
    EXPECT_EQ(x.status(),
              R"(ok:{"attendanceOnly":true,"features":{"enrollmentRemoval":true,)"
              R"("hikvisionIsapi":true,"multiReaderConfiguration":true,"pendingReviewPages":true,)"
              R"("protectedDataSurvivesUninstall":true,"readerDetection":true,)"
              R"("scanReconciliation":true,"secugenFdx":true},"loginMethod":"email","pending":2,)"
              R"("platform":"windows","reader":)" +
                  desk + R"(,"readers":[)" + desk + "," + terminal + R"(],"version":"0.1.3"})");
    // A labelled reader is not asked about; the caller with waiting scans is now indexed.
    EXPECT_EQ(x.access_requests(kDesk), 0u);
    // The caller had queued scans, so the status added it to the pending staff index.
    EXPECT_EQ(x.index(), std::vector<Uuid>{kMe});
}

TEST(Status, EmptyQueueAndNoReadersWriteNothing) {
    StatusFixture x;
    EXPECT_EQ(x.status(),
              R"(ok:{"attendanceOnly":true,"features":{"enrollmentRemoval":true,)"
              R"("hikvisionIsapi":true,"multiReaderConfiguration":true,"pendingReviewPages":true,)"
              R"("protectedDataSurvivesUninstall":true,"readerDetection":true,)"
              R"("scanReconciliation":true,"secugenFdx":true},"loginMethod":"email","pending":0,)"
              R"("platform":"windows","reader":null,"readers":[],"version":"0.1.3"})");
    // With nothing queued the status writes no index, so the folder stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(x.folder));
}

// No label is saved for the selected desk, so each status run asks the workspace once. A label is
// shown only when the reply is an object whose id and branch match the reader and whose label is
// non-blank text passing the name rule.
TEST(Status, MissingLabelIsAskedForAndShownButNeverSaved) {
    const std::string device = kDesk.to_string();
    const std::string branch = kBranch.to_string();
    struct Case {
        std::string name;
        test::FakeReply reply;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        // "state" and "mode" are not looked at: a revoked reader still has its name.
        {"revoked simulation",
         test::FakeReply::json(200, {{"id", device},
                                     {"branchId", branch},
                                     {"label", "Desk"},
                                     {"state", "revoked"},
                                     {"mode", "simulation"}}),
         "Desk"},
        {"other reader",
         test::FakeReply::json(200,
                               {{"id", kUsb.to_string()}, {"branchId", branch}, {"label", "Desk"}}),
         std::nullopt},
        {"other branch",
         test::FakeReply::json(
             200, {{"id", device}, {"branchId", kOtherBranch.to_string()}, {"label", "Desk"}}),
         std::nullopt},
        {"id not text",
         test::FakeReply::json(200, {{"id", nullptr}, {"branchId", branch}, {"label", "Desk"}}),
         std::nullopt},
        {"label not text",
         test::FakeReply::json(200, {{"id", device}, {"branchId", branch}, {"label", 7}}),
         std::nullopt},
        {"label refused by the name rule",
         test::FakeReply::json(200, {{"id", device}, {"branchId", branch}, {"label", "a\x07"}}),
         std::nullopt},
        {"blank label",
         test::FakeReply::json(200, {{"id", device}, {"branchId", branch}, {"label", "  "}}),
         std::nullopt},
        {"not an object", test::FakeReply::json(200, json::array({device, branch, "Desk"})),
         std::nullopt},
        {"refused", test::FakeReply::json(503, {{"error", "down"}}), std::nullopt},
        {"not json", test::FakeReply::text(200, "Desk"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFixture x;
        x.put_profiles(saved_readers());
        const auto saved = x.file_of(readers::reader_profiles_key(kOrg));
        x.workspace.route(
            "GET", "/api/vkm/v1/organization/scanners/" + device + "/attendance-access", c.reply);

        const json answer = answer_of(x.status());
        // In every failed case the "label" key is absent rather than empty.
        EXPECT_EQ(answer["reader"].contains("label"), c.label.has_value());
        if (c.label) {
            EXPECT_EQ(answer["reader"]["label"], *c.label);
            EXPECT_EQ(answer["readers"][0]["label"], *c.label);
        }
        EXPECT_EQ(answer["reader"]["deviceId"], device);
        const auto sent = x.workspace.requests_to("/api/vkm/v1/organization/scanners/" + device +
                                                  "/attendance-access");
        // Exactly one GET, carrying the session and no CSRF token header, whatever the reply was.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_TRUE(x.workspace.carries_session(sent[0]));
        EXPECT_FALSE(sent[0].header("X-CSRF-Token"));
        // The label lives in the answer only.
        EXPECT_EQ(x.file_of(readers::reader_profiles_key(kOrg)), saved);
    }
}

// When no selected reader lies in the caller's branches, "reader" is null and no label is asked
// for. The owner still lists the two kBranch readers.
TEST(Status, SelectedReaderOutsideTheCallersBranchesIsNullAndNotAskedAbout) {
    struct Case {
        std::string name;
        std::optional<Uuid> selected;
    };
    const Case cases[] = {{"other branch", kUsb}, {"no selection", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusFixture x;
        auto profiles = saved_readers();
        profiles.selected = c.selected;
        x.put_profiles(profiles);
        const json answer = answer_of(x.status());
        EXPECT_TRUE(answer["reader"].is_null());
        EXPECT_EQ(answer["readers"].size(), 2u);
        EXPECT_EQ(x.access_requests(kUsb) + x.access_requests(kDesk), 0u);
    }
}

// Listing needs the exact role "owner" together with "organization:write". A missing permission,
// another role or "Owner" in a different case each give an empty list.
TEST(Status, SavedReadersAreListedOnlyToTheOwnerCheck) {
    struct Case {
        std::string role;
        std::vector<std::string> permissions;
        std::size_t listed;
    };
    const Case cases[] = {
        {"owner", {"attendance:write", "organization:write"}, 2},
        {"owner", {"attendance:write"}, 0},
        {"manager", {"attendance:write", "organization:write"}, 0},
        {"Owner", {"attendance:write", "organization:write"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role + " " + std::to_string(c.permissions.size()));
        StatusFixture x(session_json(c.role, c.permissions));
        auto profiles = saved_readers();
        profiles.labels[kDesk] = "Front desk";
        x.put_profiles(profiles);
        const json answer = answer_of(x.status());
        EXPECT_EQ(answer["readers"].size(), c.listed);
        // Everyone sees the reader this computer uses for their branch.
        EXPECT_EQ(answer["reader"]["label"], "Front desk");
    }
}

// Each block stands alone. The cases are a session without "attendance:write", a damaged own
// queue, a damaged readers record behind a valid queue, and a full index the caller would have to
// join.
TEST(Status, FailuresOfTheSessionTheQueueAndTheSavedReadersEndIt) {
    {
        StatusFixture x(session_json("owner", {"organization:write"}));
        EXPECT_EQ(x.status(),
                  "error:Sign in with a staff account that has permission for this action.");
    }
    {
        StatusFixture x;
        x.damage(core::pending_queue_key(kOrg, kMe));
        EXPECT_EQ(x.status(), kUnverified);
    }
    {
        StatusFixture x;
        x.put_queue(kMe, scans(1));
        x.damage(readers::reader_profiles_key(kOrg));
        EXPECT_EQ(x.status(), kUnverified);
    }
    {
        StatusFixture x;
        std::vector<Uuid> full;
        // kPendingStaffMax other accounts fill the index, so adding kMe would exceed it. Both the
        // status and the pending list then fail with kIndexFull.
        for (std::size_t i = 0; i < core::kPendingStaffMax; ++i)
            full.push_back(uuid_v4());
        x.put_index(full);
        x.put_queue(kMe, scans(1));
        EXPECT_EQ(x.status(), kIndexFull);
        EXPECT_EQ(x.pending(), kIndexFull);
    }
}

// Status and the pending list register the caller while a reader command appends to the same
// queue. The append is asked for at each protected read or write the command does in turn (its
// installation-key reads mark them), through a second lock over the same folder, and made as soon
// as the hold then running ends, as a command running between two holds would; it must survive
// every time.
TEST(Status, RegistrationNeverUndoesAConcurrentAppend) {
    struct Case {
        std::string command;
        int at_key_read;
    };
    std::vector<Case> cases;
    // Three key reads each: the queue's load, the index's load and the index's save.
    for (int n = 1; n <= 3; ++n) {
        cases.push_back({"status", n});
        cases.push_back({"pending", n});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + std::to_string(c.at_key_read));
        StatusFixture x(session_json("staff", {"attendance:write"}));
        const auto first = scans(1);
        x.put_queue(kMe, first);
        x.put_index({kColleague});

        // The twin store holds the same installation key, so the appender can open and seal the
        // same records as the command.
        test::FakeCredentialStore twin;
        const std::string key_account(core::kInstallationKeyAccount);
        twin.set(key_account, *x.credentials->secret(key_account));
        // A second lock over the same folder stands for another command. The appender waits on it
        // while the command holds the folder.
        core::StorageLock other_lock(core::ProtectedFolder{x.folder, {}});
        const Pending appended = scan(kBranch, 9);
        bool made = false;
        std::thread appender;
        // At the chosen key read, the hook starts the appender thread. The thread loads the
        // caller's queue, adds one scan and saves it back.
        x.hooked->at_read(c.at_key_read, [&] {
            appender = std::thread([&] {
                auto held = core::lock_storage(other_lock);
                ASSERT_TRUE(held);
                const std::string key = core::pending_queue_key(kOrg, kMe);
                auto queue =
                    core::load_protected_record(*held, twin, key, records::read_pending_queue_text);
                ASSERT_TRUE(queue && *queue);
                (*queue)->push_back(appended);
                made = core::save_protected_text(*held, twin, key,
                                                 records::write_pending_queue_text(**queue))
                           .has_value();
            });
        });

        const std::string answer = c.command == "status" ? x.status() : x.pending();
        // The hook starts no thread if fewer key reads happen than the case asks for, hence the
        // joinable check.
        if (appender.joinable())
            appender.join();
        EXPECT_EQ(answer.rfind("ok:", 0), 0u) << answer;
        ASSERT_TRUE(made);
        // The appended scan survives the command's own writes, and the index gains kMe after
        // kColleague.
        EXPECT_EQ(x.queue_of(kMe), (std::vector<Pending>{first[0], appended}));
        EXPECT_EQ(x.index(), (std::vector<Uuid>{kColleague, kMe}));
    }
}

// A page holds at most 100 visible scans. "nextOffset" is the offset just after the page, or null
// when nothing remains. Offsets up to 500000 are accepted even past the end and give an empty
// page.
TEST(PendingList, PagesOfOneHundredVisibleScans) {
    const std::string args_error =
        "args:invalid args `offset` for command "
        "`desktop_pending_attendance`: ";
    struct Case {
        int scans;
        std::string args;
        std::size_t from;
        std::size_t count;
        json next;
    };
    // For example, 250 scans from offset 149 list scans 149 to 248, and nextOffset is 149 + 100 =
    // 249.
    const Case cases[] = {
        {0, "{}", 0, 0, nullptr},
        {5, R"({"offset":null})", 0, 5, nullptr},
        {100, "{}", 0, 100, nullptr},
        {101, "{}", 0, 100, 100},
        {101, R"({"offset":100})", 100, 1, nullptr},
        {250, R"({"offset":100})", 100, 100, 200},
        {250, R"({"offset":149})", 149, 100, 249},
        {5, R"({"offset":5})", 5, 0, nullptr},
        {5, R"({"offset":500000})", 5, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scans) + " " + c.args);
        StatusFixture x(session_json("staff", {"attendance:write"}));
        const auto queue = scans(c.scans);
        // With no scans, no queue record is written at all.
        if (c.scans > 0)
            x.put_queue(kMe, queue);
        const json page = answer_of(x.pending(c.args));
        EXPECT_EQ(listed(page), ids_of(queue, c.from, c.count));
        EXPECT_EQ(page["nextOffset"], c.next);
    }

    StatusFixture x(session_json("staff", {"attendance:write"}));
    x.put_queue(kMe, scans(3));
    // 500001 passes the argument check but is refused by the command itself with kRefresh.
    EXPECT_EQ(x.pending(R"({"offset":500001})"), kRefresh);
    // Negative, fractional, text and 4294967296 offsets are rejected by the argument check before
    // the command runs.
    EXPECT_EQ(x.pending(R"({"offset":-1})").rfind(args_error, 0), 0u);
    EXPECT_EQ(x.pending(R"({"offset":1.5})").rfind(args_error, 0), 0u);
    EXPECT_EQ(x.pending(R"({"offset":"1"})").rfind(args_error, 0), 0u);
    EXPECT_EQ(x.pending(R"({"offset":4294967296})").rfind(args_error, 0), 0u);
}

// The offset limit is checked only after the session check, the index read and the registration,
// so their answers come first.
TEST(PendingList, OffsetIsRefusedOnlyAfterTheEarlierSteps) {
    {
        // A signed-out caller hears about the session, not the offset.
        StatusFixture x;
        x.f.window->set_cookies(std::vector<core::Cookie>{});
        EXPECT_EQ(x.pending(R"({"offset":500001})"), "error:Sign in to Brelvanta to continue.");
    }
    {
        StatusFixture x;
        x.put_queue(kMe, scans(1));
        x.damage(core::pending_staff_index_key(kOrg));
        EXPECT_EQ(x.pending(R"({"offset":500001})"), kUnverified);
    }
    {
        // The registration is made before the refusal, and stays made.
        StatusFixture x(session_json("staff", {"attendance:write"}));
        x.put_queue(kMe, scans(1));
        EXPECT_EQ(x.pending(R"({"offset":500001})"), kRefresh);
        // The refusal leaves the registration in place.
        EXPECT_EQ(x.index(), std::vector<Uuid>{kMe});
    }
}

// Only kBranch scans are visible, and the offset counts visible scans alone. Offset 1 therefore
// skips mine[1] and returns mine[3] and mine[4]. Other-branch scans are hidden and uncounted even
// for an owner.
TEST(PendingList, BranchesTheCallerMayNotSeeNeitherListNorCount) {
    for (const std::string role : {"staff", "owner"}) {
        SCOPED_TRACE(role);
        StatusFixture x(session_json(role, {"attendance:write"}));
        const std::vector<Pending> mine = {scan(kOtherBranch, 0), scan(kBranch, 1),
                                           scan(kOtherBranch, 2), scan(kBranch, 3),
                                           scan(kBranch, 4),      scan(kOtherBranch, 5)};
        x.put_queue(kMe, mine);
        const json page = answer_of(x.pending(R"({"offset":1})"));
        EXPECT_EQ(listed(page), (std::vector<std::string>{mine[3].event.event_id.to_string(),
                                                          mine[4].event.event_id.to_string()}));
        EXPECT_TRUE(page["nextOffset"].is_null());
    }
}

TEST(PendingList, OwnerByRoleAloneSeesEveryIndexedAccountWithReferences) {
    // Role "owner" without "organization:write": no saved readers in the status, but the whole
    // pending list.
    StatusFixture x(session_json("owner", {"attendance:write"}));
    x.put_profiles(saved_readers());
    const Pending colleague_old = scan(kBranch, 1, kThirteenHoursAgo);
    const Pending colleague_new = scan(kBranch, 2);
    const Pending mine = scan(kBranch, 3);
    x.put_index({kColleague, kThird});
    // The colleague's kOtherBranch scan is kept out of the list.
    x.put_queue(kColleague, {colleague_old, scan(kOtherBranch, 9), colleague_new});
    x.put_queue(kMe, {mine});

    EXPECT_EQ(answer_of(x.status())["readers"], json::array());
    // The status registered the owner behind the accounts already indexed.
    EXPECT_EQ(x.index(), (std::vector<Uuid>{kColleague, kThird, kMe}));

    // Keys come out in alphabetical order. The thirteen-hour-old scan is marked as needing review,
    // and the colleague's account shows as capturedBy.
    const std::string item_old =
        R"({"action":"check_out","branchId":"b1b1b1b1-0000-4000-8000-000000000001",)"
        R"("capturedBy":"33333333-3333-4333-8333-333333333333","eventId":")" +
        colleague_old.event.event_id.to_string() +
        R"(","needsReview":true,"occurredAt":"2025-12-05T16:46:40.000Z","reference":"m-1",)"
        R"("subjectType":"staff"})";
    // Accounts are walked in index order: kColleague's queue comes first, kThird has none, and
    // kMe's own queue comes last.
    const json page = answer_of(x.pending());
    EXPECT_EQ(records::write_json_value(page["items"][0]), item_old);
    EXPECT_EQ(listed(page), (std::vector<std::string>{colleague_old.event.event_id.to_string(),
                                                      colleague_new.event.event_id.to_string(),
                                                      mine.event.event_id.to_string()}));
    EXPECT_EQ(page["items"][1]["needsReview"], false);
    EXPECT_EQ(page["items"][2]["capturedBy"], kMe.to_string());
    EXPECT_EQ(page["items"][2]["reference"], "m-3");
}

// Here the role is staff, so "organization:write" does not widen the list. Only the caller's own
// queue is shown, with null references, and the caller is still added to the index.
TEST(PendingList, OtherCallersSeeTheirOwnQueueWithoutReferences) {
    StatusFixture x(session_json("staff", {"attendance:write", "organization:write"}));
    x.put_index({kColleague});
    x.put_queue(kColleague, scans(2));
    const auto mine = scans(2);
    x.put_queue(kMe, mine);
    const json page = answer_of(x.pending());
    EXPECT_EQ(listed(page), ids_of(mine));
    for (const json& item : page["items"]) {
        EXPECT_TRUE(item["reference"].is_null());
        EXPECT_EQ(item["capturedBy"], kMe.to_string());
    }
    EXPECT_EQ(x.index(), (std::vector<Uuid>{kColleague, kMe}));
}

// With no index, the owner lists only their own empty queue and never reaches the colleague's
// scans. No index record is created either.
TEST(PendingList, OwnerAccountsComeFromTheIndexAsItIs) {
    {
        // No index and an empty own queue: only the owner's own (empty) queue, nothing written.
        StatusFixture x(session_json("owner", {"attendance:write"}));
        x.put_queue(kColleague, scans(1));
        EXPECT_EQ(x.pending(), R"(ok:{"items":[],"nextOffset":null})");
        EXPECT_FALSE(x.file_of(core::pending_staff_index_key(kOrg)));
    }
    {
        // An existing index is taken as it stands: the owner's empty queue is not added.
        StatusFixture x(session_json("owner", {"attendance:write"}));
        // The index is read as it stands. An owner with nothing queued is not appended, so the
        // index keeps kColleague alone.
        const auto theirs = scans(1);
        x.put_index({kColleague});
        x.put_queue(kColleague, theirs);
        EXPECT_EQ(listed(answer_of(x.pending())), ids_of(theirs));
        EXPECT_EQ(x.index(), std::vector<Uuid>{kColleague});
    }
}

// Queues are read in index order, and the walk stops once a 101st visible scan is found. For the
// first page, the damaged third queue is therefore never loaded.
TEST(PendingList, ALaterQueueIsReadOnlyWhenTheWalkReachesIt) {
    StatusFixture x(session_json("owner", {"attendance:write"}));
    const auto first = scans(100);
    const auto second = scans(1);
    x.put_index({kColleague, kThird, id("77777777-7777-4777-8777-777777777777")});
    x.put_queue(kColleague, first);
    x.put_queue(kThird, second);
    x.damage(core::pending_queue_key(kOrg, id("77777777-7777-4777-8777-777777777777")));

    // The 101st visible scan ends the walk before the damaged queue.
    const json page = answer_of(x.pending());
    EXPECT_EQ(listed(page), ids_of(first));
    // The single scan in kThird's queue is the 101st, which is why a next page exists.
    EXPECT_EQ(page["nextOffset"], 100);
    // The next page reaches it, and fails whole.
    EXPECT_EQ(x.pending(R"({"offset":100})"), kUnverified);
}

}  // namespace
}  // namespace bv::commands
