// The copies a sensor that keeps prints holds for the framework port's templates: the same finger
// in a second database takes the first one's copy whatever the port knows of the first, only the
// template whose enrollment made a copy takes it off the sensor, a touch of another finger at the
// look-up is asked for again, and a delete that ended after saving its record completes when tried
// again. Against libfprint's virtual sensor with storage (winbio_fprint_port_fixture.hpp).
#include "platform/winbio/winbio_fprint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "winbio_fprint_databases_fixture.hpp"

namespace bv::platform {
namespace {

using namespace test_fprint;

// The record file whose next read fails (a failing disk, once); empty: none.
std::string fails_once;

ssize_t read_failing_once(int fd, void* data, std::size_t size) {
    std::error_code error;
    const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (!error && !fails_once.empty() && opened.filename().string() == fails_once) {
        fails_once.clear();
        errno = EIO;
        return -1;
    }
    return ::read(fd, data, size);
}

// The record file after whose save the process is killed (a power cut, a kill -9).
std::string killed_after_saving;

int rename_then_killed(int from_dir, const char* from, int to_dir, const char* to) {
    const int renamed = ::renameat(from_dir, from, to_dir, to);
    if (std::filesystem::path(to).filename() == killed_after_saving)
        ::raise(SIGKILL);
    return renamed;
}

class FprintCopiesTest : public FprintDatabasesTest {
  protected:
    // The protected folder and key of one account of this computer.
    struct Account {
        std::filesystem::path folder;
        std::shared_ptr<test::FakeCredentialStore> credentials;
    };

    Account account() const { return Account{folder, credentials}; }

    // The port as the program of `a` starts it.
    void use(const Account& a, core::StorageIo io = {}) {
        folder = a.folder;
        credentials = a.credentials;
        connect(io);
    }

    // Rewrites the database's record as a version that did not say which templates made their
    // copies wrote it.
    void without_marks() {
        auto record = stored_database();
        ASSERT_TRUE(record);
        for (auto& t : record->templates)
            t.made.reset();
        save_database(*record);
    }

    // Identifies in the current database and answers the template found, or nil.
    Uuid identified(const std::string& name) {
        const auto found = identify({"SCAN " + finger_id(name)});
        EXPECT_EQ(found.result, kSOk);
        return found.result == kSOk ? uuid_from_guid(found.identity.value.template_guid) : Uuid{};
    }
};

// The same finger enrolls in a second database whatever the port knows of the first: with the list
// of databases intact, damaged, missing or unreadable, with the first database's record failing
// once, or with the first database in another account (its protected folder, on the same sensor).
// The second template takes the first one's copy; each database identifies its own template;
// deleting the second's keeps the copy, so the first's member is still recognised; deleting the
// first's then takes the copy off where the list names every database. Records of a version that
// did not mark which template made a copy read as the prints say.
TEST_F(FprintCopiesTest, TheSameFingerEnrollsInASecondDatabaseWhateverTheListSays) {
    struct Case {
        const char* name;
        // What became of the list or the first database before the second one's enrollment.
        std::function<void(const WinBioGuid& first)> before = [](const WinBioGuid&) {};
        core::StorageIo io{};
        bool other_account = false;
        bool old_records = false;
        bool copy_goes = true;  // deleting the first's template takes the copy off
    };
    const Case cases[] = {
        {"the list intact"},
        {.name = "the list damaged",
         .before =
             [this](const WinBioGuid&) {
                 const auto path = record_file(kListKey);
                 write_bytes(path, std::string(std::filesystem::file_size(path), '\x5a'));
             },
         .copy_goes = false},
        {.name = "the list missing",
         .before = [this](const WinBioGuid&) { std::filesystem::remove(record_file(kListKey)); }},
        {.name = "the list unreadable (EACCES)",
         .before =
             [this](const WinBioGuid&) {
                 failing_file = record_file(kListKey).filename().string();
             },
         .io = {.open_record = refused_open},
         .copy_goes = false},
        {.name = "the first database's record failing once (EIO)",
         .before =
             [this](const WinBioGuid& first) {
                 fails_once = database_file(first).filename().string();
             },
         .io = {.read = read_failing_once}},
        {.name = "the first database in another account", .other_account = true},
        // Neither account knows the other's database, so the prints alone tell who made the copy.
        {.name = "records without the mark, in two accounts",
         .other_account = true,
         .old_records = true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh("second-" + std::to_string(++round));
        const Account first_account = account();
        const WinBioGuid first = guid_from_uuid(uuid_v4());
        const WinBioGuid second = guid_from_uuid(uuid_v4());
        const std::string alice = std::string(c.name) + " alice";
        database = first;
        const Uuid made = enrolled(alice);
        c.before(first);
        Account second_account = first_account;
        if (c.other_account) {
            // The same sensor, and so the same host: a real sensor keeps its prints across hosts.
            second_account = {root.path() / ("other-" + std::to_string(round)),
                              std::make_shared<test::FakeCredentialStore>()};
            ASSERT_TRUE(core::prepare_protected_folder(second_account.folder));
        }
        use(second_account, c.io);

        database = second;
        const auto e = enroll_refused_then_found(alice);
        ASSERT_EQ(e.captures, std::vector<HResult>{kSOk});
        ASSERT_EQ(e.commit, kSOk);
        EXPECT_EQ(e.is_new, kWinBioTrue);
        const Uuid taken = uuid_from_guid(e.identity.value.template_guid);
        fails_once.clear();
        const auto record = stored_database();
        ASSERT_TRUE(record);
        ASSERT_EQ(record->templates.size(), 1u);
        EXPECT_EQ(record->templates[0].made, false);
        if (c.old_records) {
            without_marks();
            use(first_account, c.io);
            database = first;
            without_marks();
        }

        const auto in = [&](const Account& a, const WinBioGuid& d) {
            use(a, c.io);
            database = d;
        };
        in(first_account, first);
        EXPECT_EQ(identified(alice), made);
        in(second_account, second);
        EXPECT_EQ(identified(alice), taken);

        EXPECT_EQ(delete_template(taken), kSOk);
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)});
        in(first_account, first);
        EXPECT_EQ(identified(alice), made);
        EXPECT_EQ(delete_template(made), kSOk);
        EXPECT_EQ(sensor_holds(), c.copy_goes ? std::vector<std::string>{}
                                              : std::vector<std::string>{finger_id(alice)});
        failing_file.clear();
    }
}

// At the look-up after the sensor refused the finger as one it holds, a touch of another finger
// matches none of the sensor's prints and is asked for again, as a stage the sensor could not
// read: the right finger then enrolls, and a cancel ends the wait with nothing taken.
TEST_F(FprintCopiesTest, AnotherFingerAtTheLookUpIsAskedForAgain) {
    const WinBioGuid first = database;
    (void)enrolled("alice");
    const WinBioGuid second = guid_from_uuid(uuid_v4());
    database = second;

    const auto e = enroll_refused_then_found("alice", {"bob", "carol"});
    EXPECT_EQ(e.captures, std::vector<HResult>{kSOk});
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    EXPECT_EQ(identified("alice"), uuid_from_guid(e.identity.value.template_guid));

    // The clerk cancels while another finger keeps touching.
    database = guid_from_uuid(uuid_v4());
    const auto handle = open();
    auto running = std::async(std::launch::async, [this, handle] { return enroll(handle, 2, {}); });
    (void)tell("SCAN " + finger_id("alice"));
    look_up("bob");
    std::this_thread::sleep_for(200ms);
    (void)tell("CONT listed");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(api.cancel(handle), kSOk);
    const auto cancelled = running.get();
    close(handle);
    EXPECT_EQ(cancelled.captures, std::vector<HResult>{kWinBioCanceled});
    const auto none = stored_database();
    EXPECT_TRUE(!none || none->templates.empty());
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    database = first;
    EXPECT_NE(identified("alice"), Uuid{});
}

// A finger whose copy a template of the same database names keeps the framework's duplicate
// answer when the sensor refuses it: here its print is passed over (it ended two hosts), so the
// duplicate check at the first touch cannot find it, and the look-up on the sensor does.
TEST_F(FprintCopiesTest, ACopyItsOwnDatabaseNamesGivesTheDuplicateAnswer) {
    const Uuid alice = enrolled("alice");
    auto record = *stored_database();
    record.templates[0].print = ends_the_host(record.templates[0].print);
    save_database(record);
    for (int abort = 0; abort < kFaultsToSkip; ++abort)
        EXPECT_EQ(identify({}).result, kFprintHostEnded) << abort;

    // A new host's virtual sensor starts empty, where a real one keeps its prints.
    const auto handle = open();
    auto running = std::async(std::launch::async, [this, handle] { return enroll(handle, 2, {}); });
    (void)tell("INSERT " + finger_id("alice"));
    (void)tell("SCAN " + finger_id("alice"));
    look_up("alice");
    const auto e = running.get();
    close(handle);
    EXPECT_EQ(e.captures, std::vector<HResult>{kSOk});
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioFalse);
    EXPECT_EQ(uuid_from_guid(e.identity.value.template_guid), alice);
    EXPECT_EQ(stored_database(), record);
}

// A delete killed after it saved its record, before the copy left the sensor: tried again, it
// succeeds (the template is gone already), and the finger enrolls again, taking the copy left.
TEST_F(FprintCopiesTest, ADeleteKilledAfterItsRecordSaveCompletesWhenTriedAgain) {
    const Uuid alice = enrolled("alice");
    WinBioIdentity identity;
    identity.type = kWinBioIdTypeGuid;
    identity.value.template_guid = guid_from_uuid(alice);
    killed_after_saving = database_file(database).filename().string();
    const auto handle = open();
    EXPECT_EXIT(
        {
            // Should the seam miss, the child ends by another signal rather than waiting for
            // a host whose link has no threads in it.
            ::alarm(30);
            connect(core::StorageIo{.renameat = rename_then_killed});
            (void)api.delete_template(handle, kVirtualUnit, &identity, kWinBioSubtypeAny);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    close(handle);
    ASSERT_TRUE(stored_database());
    EXPECT_TRUE(stored_database()->templates.empty());
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});

    connect(core::StorageIo{});
    EXPECT_EQ(delete_template(alice), kSOk);
    const auto e = enroll_refused_then_found("alice");
    EXPECT_EQ(e.captures, std::vector<HResult>{kSOk});
    EXPECT_EQ(e.commit, kSOk);
    EXPECT_EQ(e.is_new, kWinBioTrue);
    EXPECT_EQ(identified("alice"), uuid_from_guid(e.identity.value.template_guid));
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
}

}  // namespace
}  // namespace bv::platform
