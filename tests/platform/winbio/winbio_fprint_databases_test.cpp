// The framework port's private databases when their records are damaged or cannot be written:
// the list of databases never stops the reader, and a delete that cannot tell whether another
// database names a sensor copy keeps the copy. Against libfprint's virtual sensor with storage
// (winbio_fprint_port_fixture.hpp).
#include "platform/winbio/winbio_fprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "readerhost/print_form.hpp"
#include "winbio_fprint_databases_fixture.hpp"

namespace bv::platform {
namespace {

using namespace test_fprint;

// Whatever became of the list (damaged, sealed by a program that writes more, a wrong shape,
// gone, or sealed under an installation key that was lost), an identification in a database it
// named, an enrollment in a new one and a delete in each work; the list is begun afresh (the
// unreadable one kept beside) and names both. A list missing beside the record of a database it
// named was lost too, and is begun afresh with nothing to keep beside. A list begun afresh cannot
// vouch for databases it does not name, so deletes keep the sensor's copies.
TEST_F(FprintDatabasesTest, TheReaderWorksWhateverBecameOfTheListOfDatabases) {
    struct Case {
        const char* name;
        std::function<void(const std::string& first)> damage;
        bool key_lost = false;    // the named database cannot be read either
        bool kept_beside = true;  // the unreadable list is kept beside its record
    };
    const Case cases[] = {
        {"garbage",
         [this](const std::string&) {
             const auto path = record_file(kListKey);
             write_bytes(path, std::string(std::filesystem::file_size(path), '\x5a'));
         }},
        {"cut short",
         [this](const std::string&) {
             const auto path = record_file(kListKey);
             std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         }},
        {"empty",
         [this](const std::string&) { std::filesystem::resize_file(record_file(kListKey), 0); }},
        {"a key of a later version",
         [this](const std::string& first) {
             save_list_text("{\"databases\":[\"" + first + "\"],\"owners\":[]}");
         }},
        {"databases not a list",
         [this](const std::string& first) {
             save_list_text("{\"databases\":{\"" + first + "\":true}}");
         }},
        {"an id twice",
         [this](const std::string& first) {
             save_list_text("{\"databases\":[\"" + first + "\",\"" + first + "\"]}");
         }},
        {"missing", [this](const std::string&) { std::filesystem::remove(record_file(kListKey)); },
         false, false},
        {"installation key lost",
         [this](const std::string&) { credentials->erase(core::kInstallationKeyAccount); }, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder and a key of its own, and a port that starts afresh (as after a restart),
        // so nothing it remembers of the list before the damage counts.
        folder = root.path() / ("protected-" + std::to_string(++round));
        credentials = std::make_shared<test::FakeCredentialStore>();
        ASSERT_TRUE(core::prepare_protected_folder(folder));
        connect(core::StorageIo{});
        end_host();
        const WinBioGuid first = guid_from_uuid(uuid_v4());
        const WinBioGuid second = guid_from_uuid(uuid_v4());
        const std::string alice = std::string(c.name) + " alice";
        const std::string bob = std::string(c.name) + " bob";
        database = first;
        const Uuid alice_id = enrolled(alice);
        c.damage(uuid_from_guid(first).to_string());
        const std::string damaged = std::filesystem::exists(record_file(kListKey))
                                        ? file_bytes(record_file(kListKey))
                                        : std::string();
        connect(core::StorageIo{});

        database = first;
        // A database that cannot be read fails before the reader is opened: no scan is asked.
        const auto found =
            identify(c.key_lost ? std::vector<std::string>{}
                                : std::vector<std::string>{"SCAN " + finger_id(alice)});
        if (c.key_lost) {
            EXPECT_EQ(found.result, kFprintStoreRead);
        } else {
            EXPECT_EQ(found.result, kSOk);
            EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice_id);
        }

        // A new database enrolls and identifies.
        database = second;
        const Uuid bob_id = enrolled(bob);
        const auto found_bob = identify({"SCAN " + finger_id(bob)});
        EXPECT_EQ(found_bob.result, kSOk);
        EXPECT_EQ(uuid_from_guid(found_bob.identity.value.template_guid), bob_id);

        EXPECT_EQ(delete_in(second, bob_id), kSOk);
        EXPECT_EQ(delete_in(first, alice_id), c.key_lost ? kFprintStoreRead : kSOk);
        database = second;
        EXPECT_TRUE(stored_database()->templates.empty());

        const auto now = stored_list();
        ASSERT_TRUE(now);
        std::vector<Uuid> named = now->databases;
        std::sort(named.begin(), named.end());
        std::vector<Uuid> expected{uuid_from_guid(first), uuid_from_guid(second)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(named, expected);
        EXPECT_TRUE(now->incomplete);
        const auto kept = record_file(kListKey).string() + ".damaged";
        EXPECT_EQ(std::filesystem::exists(kept), c.kept_beside);
        if (c.kept_beside) {
            EXPECT_EQ(file_bytes(kept), damaged);
        }
        std::vector<std::string> copies{finger_id(alice), finger_id(bob)};
        std::vector<std::string> held = sensor_holds();
        std::sort(held.begin(), held.end());
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(held, copies);
    }
}

// Another database whose record cannot be read may name the same sensor copy: a delete in a
// healthy one still removes its template, and keeps the copy.
TEST_F(FprintDatabasesTest, ADeleteBesideAnUnreadableDatabaseKeepsTheSensorCopy) {
    const WinBioGuid healthy = database;
    const WinBioGuid other = guid_from_uuid(uuid_v4());
    database = other;
    (void)enrolled("carol");
    database = healthy;
    const Uuid alice = enrolled("alice");
    const auto file = database_file(other);
    write_bytes(file, std::string(std::filesystem::file_size(file), '\x5a'));

    EXPECT_EQ(delete_template(alice), kSOk);
    ASSERT_TRUE(stored_database());
    EXPECT_TRUE(stored_database()->templates.empty());
    std::vector<std::string> held = sensor_holds();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{finger_id("alice"), finger_id("carol")}));
}

// An identification reads the database and nothing more: in a protected folder that takes no
// writes (a seam makes every write and rename fail, for root too), a database the list does not
// name yet (a record copied from another) identifies its member.
TEST_F(FprintDatabasesTest, AnIdentificationInADatabaseNotYetListedNeedsNoWrite) {
    const Uuid alice = enrolled("alice");
    const auto record = *stored_database();
    database = guid_from_uuid(uuid_v4());
    save_database(record);

    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct Writable {
        std::filesystem::path folder;
        ~Writable() { ::chmod(folder.c_str(), 0700); }
    } writable_again{folder};
    connect(core::StorageIo{.write = [](int, const void*, std::size_t) -> ssize_t {
                                errno = EROFS;
                                return -1;
                            },
                            .fsync = [](int) { return 0; },
                            .renameat =
                                [](int, const char*, int, const char*) {
                                    errno = EROFS;
                                    return -1;
                                }});
    const auto found = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(found.result, kSOk);
    EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice);
    // Nothing was written: the list still names only the database enrolled in.
    const auto listed_now = stored_list();
    ASSERT_TRUE(listed_now);
    EXPECT_EQ(listed_now->databases.size(), 1u);
}

// A delete that could not tell whether another database names the sensor's copy kept it (the list
// was begun afresh, or the installation key was lost and the members enrolled again into a fresh
// database). A member deleted and enrolled again with the same finger, whose copy the sensor then
// refuses as a duplicate, enrolls all the same: the new template takes the copy, identifies, and
// the sensor holds that one copy. So does the same finger in yet another database, whose template
// takes the copy the first one names.
TEST_F(FprintDatabasesTest, AFingerWhoseCopyStayedOnTheSensorEnrollsAgain) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool fresh_database;  // the members are enrolled again into a fresh database first
    };
    const Case cases[] = {
        {"the list begun afresh",
         [this] {
             const auto path = record_file(kListKey);
             write_bytes(path, std::string(std::filesystem::file_size(path), '\x5a'));
         },
         false},
        {"a lost key, then a fresh database",
         [this] { credentials->erase(core::kInstallationKeyAccount); }, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh("again-" + std::to_string(++round));
        const std::string alice = std::string(c.name) + " alice";
        database = guid_from_uuid(uuid_v4());
        Uuid member = enrolled(alice);
        c.damage();
        connect(core::StorageIo{});

        const auto again = [&] {
            const auto e = enroll_refused_then_found(alice);
            EXPECT_EQ(e.captures.back(), kSOk);
            EXPECT_EQ(e.commit, kSOk);
            EXPECT_EQ(e.is_new, kWinBioTrue);
            return uuid_from_guid(e.identity.value.template_guid);
        };
        if (c.fresh_database) {
            database = guid_from_uuid(uuid_v4());
            member = again();
        }
        EXPECT_EQ(delete_template(member), kSOk);
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)})
            << "the delete could not tell, and kept the copy";

        const Uuid back = again();
        EXPECT_NE(back, member);
        // The template names the copy as one kept on the sensor, as a template that made its copy
        // does, so that a delete looking for who else names a copy finds it.
        ASSERT_TRUE(stored_database());
        ASSERT_EQ(stored_database()->templates.size(), 1u);
        EXPECT_TRUE(readerhost::sensor_print_key(stored_database()->templates[0].print));
        const auto found = identify({"SCAN " + finger_id(alice)});
        EXPECT_EQ(found.result, kSOk);
        EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), back);
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)});

        // Another database takes the copy too.
        database = guid_from_uuid(uuid_v4());
        EXPECT_NE(again(), back);
        EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id(alice)});
    }
}

// A list that cannot be used now but is not damaged (a file this user may not open, a failing
// disk, a folder at its name) stops neither an enrollment in a new database nor a delete in a
// listed one, and nothing is set aside. The delete keeps the sensor's copy, since the port cannot
// tell who else names it; the new database is listed once the list can be written again.
TEST_F(FprintDatabasesTest, AListThatCannotBeReadNowStopsNoEnrollmentOrDelete) {
    struct Case {
        const char* name;
        core::StorageIo io;
        bool folder_at_its_name;
    };
    const Case cases[] = {
        {"refused (EACCES)", {.open_record = refused_open}, false},
        {"a failing disk (EIO)", {.read = failing_read}, false},
        {"a folder at its name", {}, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh("unreadable-" + std::to_string(++round));
        const WinBioGuid listed = guid_from_uuid(uuid_v4());
        const WinBioGuid unlisted = guid_from_uuid(uuid_v4());
        const std::string alice = std::string(c.name) + " alice";
        const std::string bob = std::string(c.name) + " bob";
        database = listed;
        const Uuid alice_id = enrolled(alice);
        const auto list_file = record_file(kListKey);
        if (c.folder_at_its_name) {
            std::filesystem::remove(list_file);
            std::filesystem::create_directory(list_file);
        }
        failing_file = list_file.filename().string();
        connect(c.io);

        database = unlisted;
        const Uuid bob_id = enrolled(bob);
        const auto found = identify({"SCAN " + finger_id(bob)});
        EXPECT_EQ(found.result, kSOk);
        EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), bob_id);
        EXPECT_EQ(delete_in(listed, alice_id), kSOk);
        database = listed;
        EXPECT_TRUE(stored_database()->templates.empty());
        std::vector<std::string> held = sensor_holds();
        std::sort(held.begin(), held.end());
        std::vector<std::string> copies{finger_id(alice), finger_id(bob)};
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(held, copies);
        EXPECT_TRUE(names_ending(".damaged").empty());
        EXPECT_TRUE(names_ending(".tmp").empty());

        // After a restart, with the list still unreadable, bob's finger enrolls in the other
        // database too: its template takes his copy, and the sensor holds no other.
        connect(c.io);
        database = listed;
        const auto e = enroll_refused_then_found(bob);
        EXPECT_EQ(e.captures.back(), kSOk);
        EXPECT_EQ(e.commit, kSOk);
        EXPECT_EQ(e.is_new, kWinBioTrue);
        failing_file.clear();
        if (c.folder_at_its_name)
            std::filesystem::remove(list_file);
        connect(core::StorageIo{});
        held = sensor_holds();
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, copies) << "an enrollment that takes a copy adds none";

        // The list can be read and written again: the next use lists the database.
        database = unlisted;
        EXPECT_EQ(identify({"SCAN " + finger_id(bob)}).result, kSOk);
        const auto now = stored_list();
        ASSERT_TRUE(now);
        std::vector<Uuid> named = now->databases;
        std::sort(named.begin(), named.end());
        std::vector<Uuid> expected{uuid_from_guid(listed), uuid_from_guid(unlisted)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(named, expected);
        EXPECT_TRUE(names_ending(".damaged").empty());
    }
}

// A delete saves the record before it takes the copy off the sensor: in a protected folder that
// takes no writes (for root too, through the storage seam) the delete answers the error, and the
// template and its print stay, so the member still identifies.
TEST_F(FprintDatabasesTest, ADeleteThatCannotBeSavedKeepsTheTemplateAndItsPrint) {
    const Uuid alice = enrolled("alice");
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    struct Writable {
        std::filesystem::path folder;
        ~Writable() { ::chmod(folder.c_str(), 0700); }
    } writable_again{folder};
    connect(core::StorageIo{.write = [](int, const void*, std::size_t) -> ssize_t {
                                errno = EROFS;
                                return -1;
                            },
                            .fsync = [](int) { return 0; },
                            .renameat =
                                [](int, const char*, int, const char*) {
                                    errno = EROFS;
                                    return -1;
                                }});
    EXPECT_EQ(delete_template(alice), kFprintStoreWrite);
    ASSERT_TRUE(stored_database());
    ASSERT_EQ(stored_database()->templates.size(), 1u);
    EXPECT_EQ(stored_database()->templates[0].id, alice);
    EXPECT_EQ(sensor_holds(), std::vector<std::string>{finger_id("alice")});
    const auto found = identify({"SCAN " + finger_id("alice")});
    EXPECT_EQ(found.result, kSOk);
    EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice);
}

// Two damages of the list in turn keep both lists' bytes, each under its own name; and a list
// that is set aside again and again while its fresh one cannot be saved (a full disk) leaves no
// temporary name and no second copy.
TEST_F(FprintDatabasesTest, TwoDamagesInTurnKeepBothListsAndLeaveNoTemporaryName) {
    const Uuid alice = enrolled("alice");
    const auto list_file = record_file(kListKey);
    write_bytes(list_file, std::string(std::filesystem::file_size(list_file), '\x5a'));
    const std::string first = file_bytes(list_file);
    connect(core::StorageIo{.write = full_write});
    for (int use = 0; use < 3; ++use) {
        const auto found = identify({"SCAN " + finger_id("alice")});
        EXPECT_EQ(found.result, kSOk);
        EXPECT_EQ(uuid_from_guid(found.identity.value.template_guid), alice);
    }
    EXPECT_EQ(names_ending(".damaged").size(), 1u);
    EXPECT_TRUE(names_ending(".tmp").empty());

    // The disk has room again: the fresh list is saved. Then the key is lost, and the list made
    // under it is set aside in turn.
    connect(core::StorageIo{});
    EXPECT_EQ(identify({"SCAN " + finger_id("alice")}).result, kSOk);
    const std::string second = file_bytes(list_file);
    ASSERT_NE(second, first);
    credentials->erase(core::kInstallationKeyAccount);
    database = guid_from_uuid(uuid_v4());
    (void)enrolled("bob");

    EXPECT_EQ(file_bytes(list_file.string() + ".damaged"), first);
    EXPECT_EQ(file_bytes(list_file.string() + ".2.damaged"), second);
    EXPECT_EQ(names_ending(".damaged").size(), 2u);
    EXPECT_TRUE(names_ending(".tmp").empty());
}

}  // namespace
}  // namespace bv::platform
