// The framework port's private databases when their records are damaged or cannot be written:
// the list of databases never stops the reader, and a delete that cannot tell whether another
// database names a sensor copy keeps the copy. Against libfprint's virtual sensor with storage
// (winbio_fprint_port_fixture.hpp).
#include "platform/winbio_fprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "winbio_fprint_port_fixture.hpp"

namespace bv::platform {
namespace {

using namespace test_fprint;

constexpr std::string_view kListKey = "biometric-databases";

class FprintDatabasesTest : public FprintPortTest {
  protected:
    std::filesystem::path record_file(std::string_view key) const {
        return core::protected_record_path(folder, key);
    }

    std::filesystem::path database_file(const WinBioGuid& id) const {
        return record_file("biometric-database:" + uuid_from_guid(id).to_string());
    }

    static std::string file_bytes(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Seals `text` as the list's record, as a program that writes other lists would.
    void save_list_text(const std::string& text) {
        auto held = core::lock_storage(desktop->protected_folder);
        ASSERT_TRUE(held);
        ASSERT_TRUE(core::save_protected_text(*held, *credentials, kListKey, text));
    }

    std::optional<records::BiometricDatabaseList> stored_list() {
        auto held = core::lock_storage(desktop->protected_folder);
        EXPECT_TRUE(held);
        auto loaded = core::load_protected_record(
            *held, *credentials, kListKey,
            [](std::string_view text) { return records::read_biometric_database_list_text(text); });
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::nullopt;
    }

    // Deletes `id` from the database `in`.
    HResult delete_in(const WinBioGuid& in, const Uuid& id) {
        database = in;
        return delete_template(id);
    }
};

// Whatever became of the list (damaged, sealed by a program that writes more, a wrong shape,
// gone, or sealed under an installation key that was lost), an identification in a database it
// named, an enrollment in a new one and a delete in each work; the list is begun afresh (the
// unreadable one kept beside) and names both. A list begun afresh cannot vouch for databases it
// does not name, so deletes keep the sensor's copies; a list that is merely missing is a new
// list, and they go.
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
        EXPECT_EQ(now->incomplete, c.kept_beside);
        const auto kept = record_file(kListKey).string() + ".damaged";
        EXPECT_EQ(std::filesystem::exists(kept), c.kept_beside);
        if (c.kept_beside) {
            EXPECT_EQ(file_bytes(kept), damaged);
        }
        std::vector<std::string> copies;
        if (c.kept_beside)
            copies = {finger_id(alice), finger_id(bob)};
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

}  // namespace
}  // namespace bv::platform
