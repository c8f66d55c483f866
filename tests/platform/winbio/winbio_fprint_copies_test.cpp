// The copies a sensor that keeps prints holds for the framework port's templates: the same finger
// in a second database takes the first one's copy whatever the port knows of the first, a copy
// leaves the sensor with the delete of the last template that names it, a list removed counts as
// lost, a touch of another finger at the look-up is one capture asked for again, and a delete
// answers by what its database deleted (one that ended after saving its record completes when
// tried again). Against libfprint's virtual sensor with storage (winbio_fprint_port_fixture.hpp).
#include "platform/winbio/winbio_fprint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "readers/wbf.hpp"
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

    // Deletes `member` in a child of this test that is killed right after the record save, as a
    // program killed between saving the record and taking the copy off the sensor: the record no
    // longer holds the template, the sensor still holds its copy. The port is then started again.
    void delete_killed_after_record_save(const Uuid& member, const std::string& name) {
        WinBioIdentity identity;
        identity.type = kWinBioIdTypeGuid;
        identity.value.template_guid = guid_from_uuid(member);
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
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(name)});
        connect(core::StorageIo{});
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
// read (its capture asks for another sample): the right finger then enrolls, and a cancel ends the
// wait with nothing taken.
TEST_F(FprintCopiesTest, AnotherFingerAtTheLookUpIsAskedForAgain) {
    const WinBioGuid first = database;
    (void)enrolled("alice");
    const WinBioGuid second = guid_from_uuid(uuid_v4());
    database = second;

    const auto e = enroll_refused_then_found("alice", {"bob", "carol"});
    EXPECT_EQ(e.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioMoreData, kSOk}));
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
    EXPECT_EQ(cancelled.captures, (std::vector<HResult>{kWinBioMoreData, kWinBioCanceled}));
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
// takes the copy off and succeeds; deleted once more, it succeeds and asks nothing of the sensor.
// Should the finger have enrolled in another database meanwhile (taking the copy left), the retry
// keeps the copy for that template, which becomes its maker and takes it off with its own delete.
TEST_F(FprintCopiesTest, ADeleteKilledAfterItsRecordSaveCompletesWhenTriedAgain) {
    for (const bool taken_meanwhile : {false, true}) {
        SCOPED_TRACE(taken_meanwhile ? "the copy taken meanwhile" : "tried again at once");
        start_afresh(taken_meanwhile ? "killed-taken" : "killed");
        const WinBioGuid first = database;
        const Uuid alice = enrolled("alice");
        delete_killed_after_record_save(alice, "alice");
        if (HasFatalFailure())
            return;

        const WinBioGuid second = guid_from_uuid(uuid_v4());
        std::optional<Uuid> taken;
        if (taken_meanwhile) {
            database = second;
            const auto e = enroll_refused_then_found("alice");
            ASSERT_EQ(e.commit, kSOk);
            taken = uuid_from_guid(e.identity.value.template_guid);
        }
        EXPECT_EQ(delete_in(first, alice), kSOk);
        const records::DeletedTemplate done{alice};
        EXPECT_EQ(stored_database()->deleted, std::vector<records::DeletedTemplate>{done});
        EXPECT_EQ(delete_template(alice), kSOk);
        EXPECT_EQ(stored_database()->deleted, std::vector<records::DeletedTemplate>{done});
        EXPECT_EQ(identify({"SCAN " + finger_id("alice")}).result, kWinBioNoMatch);
        if (taken) {
            EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
            database = second;
            EXPECT_EQ(identified("alice"), *taken);
            EXPECT_EQ(delete_template(*taken), kSOk);
        }
        EXPECT_TRUE(sensor_holds().empty());
    }
}

// A delete killed after its record save leaves the copy waiting to leave the sensor. The same
// finger enrolled again in that database takes the copy (the sensor refuses it as one it holds);
// that template is then the last the port knows to name the copy, so its delete takes it off
// though the killed delete is never tried again.
TEST_F(FprintCopiesTest, TheSameFingerEnrolledAgainAfterAKilledDeleteTakesItsCopyOffWhenDeleted) {
    const Uuid alice = enrolled("alice");
    ASSERT_NO_FATAL_FAILURE(delete_killed_after_record_save(alice, "alice"));
    const auto e = enroll_refused_then_found("alice");
    ASSERT_EQ(e.commit, kSOk);
    const Uuid again = uuid_from_guid(e.identity.value.template_guid);
    EXPECT_EQ(identified("alice"), again);
    EXPECT_EQ(delete_template(again), kSOk);
    EXPECT_EQ(identify({"SCAN " + finger_id("alice")}).result, kWinBioNoMatch);
    EXPECT_TRUE(sensor_holds().empty());
}

// A delete answers by what its database deleted: a reference it never held (another database's
// member, deleted through a database with no record or through one with a member of its own) is
// the framework's unknown id, in the driver's sentence, and removes nothing: each member still
// identifies and every copy stays.
TEST_F(FprintCopiesTest, AReferenceItsDatabaseNeverHeldIsUnknownAndRemovesNothing) {
    const WinBioGuid first = database;
    const Uuid alice = enrolled("alice");
    const WinBioGuid with_member = guid_from_uuid(uuid_v4());
    database = with_member;
    const Uuid bob = enrolled("bob");
    const auto bobs = stored_database();
    for (const WinBioGuid& through : {guid_from_uuid(uuid_v4()), with_member}) {
        const HResult deleted = delete_in(through, alice);
        EXPECT_EQ(deleted, kWinBioUnknownIdentity);
        EXPECT_EQ(readers::wbf_error(deleted).error(),
                  "The installed reader driver could not complete this operation (0x80098003). "
                  "Check its vendor driver/private-pool setup.");
    }
    EXPECT_EQ(stored_database(), bobs);
    EXPECT_EQ(identified("bob"), bob);
    database = first;
    EXPECT_EQ(identified("alice"), alice);
    auto held = sensor_holds();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{finger_id("alice"), finger_id("bob")}));
}

// The same finger in three databases (the first's enrollment made the sensor's copy, the others
// took it), their templates deleted in every order: each member identifies until its own template
// goes, and the copy leaves the sensor with the last delete, whichever template that is.
TEST_F(FprintCopiesTest, ACopyLeavesTheSensorWithTheLastTemplateThatNamesIt) {
    const std::vector<std::vector<std::size_t>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                                          {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        std::string name = "deleted";
        for (const std::size_t each : order)
            name += " D" + std::to_string(each + 1);
        SCOPED_TRACE(name);
        start_afresh(std::to_string(order[0]) + std::to_string(order[1]) +
                     std::to_string(order[2]));
        const std::string alice = name + " alice";
        std::vector<WinBioGuid> databases;
        std::vector<Uuid> members;
        for (std::size_t d = 0; d < 3; ++d) {
            databases.push_back(guid_from_uuid(uuid_v4()));
            database = databases.back();
            if (d == 0) {
                members.push_back(enrolled(alice));
                continue;
            }
            const auto e = enroll_refused_then_found(alice);
            ASSERT_EQ(e.commit, kSOk);
            members.push_back(uuid_from_guid(e.identity.value.template_guid));
        }
        std::vector<bool> gone(3, false);
        for (std::size_t step = 0; step < order.size(); ++step) {
            const std::size_t d = order[step];
            EXPECT_EQ(delete_in(databases[d], members[d]), kSOk) << step;
            gone[d] = true;
            for (std::size_t other = 0; other < 3; ++other) {
                if (gone[other])
                    continue;
                database = databases[other];
                EXPECT_EQ(identified(alice), members[other]) << step << " D" << other + 1;
            }
            EXPECT_EQ(sensor_holds(), step + 1 < order.size()
                                          ? std::vector<std::string>{finger_id(alice)}
                                          : std::vector<std::string>{})
                << step;
        }
    }
}

// A maker's delete that cannot read the list, or the database whose template took the copy, at
// that moment (a failing disk, once) keeps the copy, and hands the made mark on to the template
// that took it where it can read that one: the taker's delete then takes the copy off.
TEST_F(FprintCopiesTest, AMakersDeleteThatCouldNotReadTheListHandsTheCopyOnAllTheSame) {
    start_afresh("list-failing-once");
    connect(core::StorageIo{.read = read_failing_once});
    const WinBioGuid first = database;
    const Uuid made = enrolled("alice");
    const WinBioGuid second = guid_from_uuid(uuid_v4());
    database = second;
    const auto e = enroll_refused_then_found("alice");
    ASSERT_EQ(e.commit, kSOk);
    const Uuid taken = uuid_from_guid(e.identity.value.template_guid);

    fails_once = record_file(kListKey).filename().string();
    EXPECT_EQ(delete_in(first, made), kSOk);
    EXPECT_TRUE(fails_once.empty()) << "the delete never read the list";
    fails_once.clear();
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    database = second;
    EXPECT_EQ(identified("alice"), taken);
    EXPECT_EQ(delete_template(taken), kSOk);
    EXPECT_TRUE(sensor_holds().empty());
}

// A list missing while a database record of the port is there was lost (a file removed), not
// never written: the program restarted begins it afresh, marked incomplete, so the maker's delete
// keeps the copy another database took, and that database's member still identifies.
TEST_F(FprintCopiesTest, AListRemovedBesideADatabaseCountsAsLost) {
    const WinBioGuid first = database;
    const Uuid made = enrolled("alice");
    const WinBioGuid second = guid_from_uuid(uuid_v4());
    database = second;
    const auto e = enroll_refused_then_found("alice");
    ASSERT_EQ(e.commit, kSOk);
    const Uuid taken = uuid_from_guid(e.identity.value.template_guid);

    std::filesystem::remove(record_file(kListKey));
    // The program restarts; the sensor keeps its prints.
    connect(core::StorageIo{});
    EXPECT_EQ(delete_in(first, made), kSOk);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    database = second;
    EXPECT_EQ(identified("alice"), taken);
    const auto list = stored_list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->incomplete);
}

// A sensor that refuses the finger as one it holds while none of the prints it lists matches the
// touch: each touch of the look-up is one capture of the enrollment, so the reader driver's
// twelve captures end it with the clearer-scan sentence, and nothing is taken or deleted.
TEST_F(FprintCopiesTest, ALookUpThatNeverMatchesEndsWithinTheTwelveCaptures) {
    const WinBioGuid first = database;
    const Uuid alice = enrolled("alice");
    static std::atomic<int> captures{0};
    captures = 0;
    WinBioApi counted = api;
    counted.enroll_capture = [](WinBioSessionHandle handle, std::uint32_t* reject) {
        ++captures;
        return fprint_winbio().enroll_capture(handle, reject);
    };
    const WinBioGuid second = guid_from_uuid(uuid_v4());
    const records::ReaderConfig config{.device_id = uuid_v4(),
                                       .branch_id = uuid_v4(),
                                       .unit_id = kVirtualUnit,
                                       .database_id = uuid_from_guid(second)};
    auto running = std::async(std::launch::async, [&] {
        return readers::enroll_wbf(counted, config, 2, *desktop, core::WriteRecheck{});
    });
    (void)tell("SCAN " + finger_id("alice"));
    for (int touch = 0; touch < readers::kWbfMaxCaptures; ++touch)
        look_up("bob");
    if (running.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the look-up did not end; cancelling it";
        (void)readers::cancel_wbf_scan(api, *desktop->wbf_session);
    }
    const auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), readers::kWbfClearerScanSentence);
    EXPECT_EQ(captures, readers::kWbfMaxCaptures);
    EXPECT_TRUE(sensor_closed());
    database = second;
    const auto none = stored_database();
    EXPECT_TRUE(!none || none->templates.empty());
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    database = first;
    EXPECT_EQ(identified("alice"), alice);
}

}  // namespace
}  // namespace bv::platform
