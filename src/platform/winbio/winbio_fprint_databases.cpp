// The port's private databases: each one the protected record "biometric-database:<id>", and the
// list of them, the record "biometric-databases", which names every database the port has read
// or written on this computer. A print kept on a sensor may be named by templates of several
// databases (a record copied from another, or a copy the same finger's enrollment in another
// database took); its copy on the sensor goes only with the template that made it, and only once
// no other template the port knows names it.
//
// The list serves only that: it never stops an identification, an enrollment or a delete. A list
// that cannot be read as itself (damaged, or sealed under an installation key that was lost) is
// set aside beside its record file and a fresh one begun in its place, marked incomplete; from
// then on the port cannot tell which databases it does not name, so a delete keeps the sensor's
// copy (a copy left over, never a print lost). A list that cannot be used now but is not damaged
// (a file this user may not read, a failing disk, a folder at its name) is left as it is and never
// set aside; meanwhile a delete keeps the sensor's copy too. A database that cannot be listed
// (such a list, or a protected folder that takes no writes) is still used, and remembered by this
// process for the same look-through; one saved meanwhile is also kept in the record
// "biometric-databases-unlisted", so that no restart forgets it, and the next list written takes
// it in.
//
// A copy on the sensor leaves it only through the delete of the template whose enrollment made it
// (winbio_fprint.cpp). An enrollment that the sensor refuses because it holds the finger
// already takes that copy, whichever databases name it, and a template that took its copy never
// deletes it: so a database the port cannot know (one of another account, or one a lost list no
// longer names) never loses a print through a delete of a template that took it.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "platform/winbio/winbio_fprint_sessions.hpp"
#include "readerhost/print_form.hpp"

namespace bv::platform::fprint {
namespace {

constexpr std::string_view kListKey = "biometric-databases";
// The databases saved while the list could not be read (a file this user may not read, a failing
// disk): a record of their own, so that a restart before the list can be written again forgets
// none of them. The list takes them in once it can be written.
constexpr std::string_view kUnlistedKey = "biometric-databases-unlisted";

std::string database_key(const Uuid& database) {
    return "biometric-database:" + database.to_string();
}

// The database's record, none when it was never saved; a failure is the storage's sentence.
std::expected<std::optional<records::BiometricDatabase>, std::string> read_database(
    const core::StorageGuard& held, core::CredentialStore& credentials, const Uuid& database) {
    return core::load_protected_record(
        held, credentials, database_key(database),
        [](std::string_view text) { return records::read_biometric_database_text(text); });
}

// The databases saved while the list could not be read, none when there are none. One that
// cannot be read as itself is kept beside its record file and stands for databases the port can
// no longer name: an empty one marked incomplete, which its next save replaces it with.
std::expected<std::optional<records::BiometricDatabaseList>, HResult> read_unlisted(
    const core::StorageGuard& held, core::CredentialStore& credentials) {
    auto loaded = core::load_protected_record(
        held, credentials, kUnlistedKey,
        [](std::string_view text) { return records::read_biometric_database_list_text(text); });
    if (loaded)
        return std::move(*loaded);
    if (!core::protected_record_damaged(loaded.error()))
        return std::unexpected(kFprintStoreRead);
    if (!core::set_aside_protected_record(held, kUnlistedKey))
        return std::unexpected(kFprintStoreWrite);
    return records::BiometricDatabaseList{.databases = {}, .incomplete = true};
}

// The list as it stands on the disk (`list`), and whether the record of databases saved while it
// could not be read is there (`unlisted_kept`); `list` names those databases too.
struct ReadList {
    records::BiometricDatabaseList list;
    bool unlisted_kept = false;
};

// Adds the databases saved while the list could not be read.
std::expected<ReadList, HResult> with_unlisted(const core::StorageGuard& held,
                                               core::CredentialStore& credentials,
                                               records::BiometricDatabaseList list) {
    auto unlisted = read_unlisted(held, credentials);
    if (!unlisted)
        return std::unexpected(unlisted.error());
    if (!*unlisted)
        return ReadList{std::move(list), false};
    for (const Uuid& each : (*unlisted)->databases) {
        if (std::find(list.databases.begin(), list.databases.end(), each) == list.databases.end())
            list.databases.push_back(each);
    }
    list.incomplete = list.incomplete || (*unlisted)->incomplete;
    return ReadList{std::move(list), true};
}

// The list, or a fresh one in place of a list that cannot be read: the unreadable one is kept
// beside its record file, and the fresh one, marked incomplete and naming the databases this
// process found listed, is saved at once so the mark outlives the process. Either names the
// databases saved while the list could not be read. Fails only when the storage cannot be used
// now (kFprintStoreRead) or the fresh list cannot be saved (kFprintStoreWrite).
std::expected<ReadList, HResult> read_list(const core::StorageGuard& held,
                                           core::CredentialStore& credentials) {
    auto loaded = core::load_protected_record(
        held, credentials, kListKey,
        [](std::string_view text) { return records::read_biometric_database_list_text(text); });
    if (loaded)
        return with_unlisted(held, credentials, loaded->value_or(records::BiometricDatabaseList{}));
    if (!core::protected_record_damaged(loaded.error()))
        return std::unexpected(kFprintStoreRead);
    records::BiometricDatabaseList fresh{.databases = {}, .incomplete = true};
    {
        std::lock_guard lock(port().mutex);
        fresh.databases.assign(port().listed.begin(), port().listed.end());
    }
    if (!core::set_aside_protected_record(held, kListKey))
        return std::unexpected(kFprintStoreWrite);
    const std::string text = records::write_biometric_database_list_text(fresh);
    if (text.size() > core::kProtectedRecordMax ||
        !core::save_protected_text(held, credentials, kListKey, text))
        return std::unexpected(kFprintStoreWrite);
    return with_unlisted(held, credentials, std::move(fresh));
}

// Adds the database to the list unless it is there, with the databases this process could not
// list before. The port remembers the ids it has found listed, so that using a database it knows
// reads no second record.
HResult list_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database) {
    std::vector<Uuid> adding{database};
    {
        std::lock_guard lock(port().mutex);
        if (port().listed.contains(database))
            return kSOk;
        adding.insert(adding.end(), port().unlisted.begin(), port().unlisted.end());
    }
    auto read = read_list(held, credentials);
    if (!read)
        return read.error();
    records::BiometricDatabaseList& list = read->list;
    bool added = false;
    for (const Uuid& each : adding) {
        if (std::find(list.databases.begin(), list.databases.end(), each) == list.databases.end()) {
            list.databases.push_back(each);
            added = true;
        }
    }
    if (added || read->unlisted_kept) {
        const std::string text = records::write_biometric_database_list_text(list);
        if (text.size() > core::kProtectedRecordMax)
            return kFprintFull;
        if (!core::save_protected_text(held, credentials, kListKey, text))
            return kFprintStoreWrite;
        // The list names them now. Should the record stay, the next read names them again.
        (void)core::delete_protected_record(held, kUnlistedKey);
    }
    std::lock_guard lock(port().mutex);
    port().listed.insert(list.databases.begin(), list.databases.end());
    for (const Uuid& each : list.databases)
        port().unlisted.erase(each);
    return kSOk;
}

// Keeps the database in the record of those saved while the list could not be read.
HResult keep_unlisted(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database) {
    auto unlisted = read_unlisted(held, credentials);
    if (!unlisted)
        return unlisted.error();
    records::BiometricDatabaseList record = unlisted->value_or(records::BiometricDatabaseList{});
    if (unlisted->has_value() && std::find(record.databases.begin(), record.databases.end(),
                                           database) != record.databases.end())
        return kSOk;
    record.databases.push_back(database);
    const std::string text = records::write_biometric_database_list_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    if (!core::save_protected_text(held, credentials, kUnlistedKey, text))
        return kFprintStoreWrite;
    return kSOk;
}

// A database the port found on this computer (read, written, or there but unreadable) is listed
// when the list can be read and written. When it cannot, this process still looks through it
// before deleting a sensor's copy, and it is kept in a record of its own, which the next list
// written takes in: a restart forgets none. Fails when neither record can be written.
HResult note_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database) {
    if (list_database(held, credentials, database) >= 0)
        return kSOk;
    {
        std::lock_guard lock(port().mutex);
        port().unlisted.insert(database);
    }
    return keep_unlisted(held, credentials, database);
}

}  // namespace

std::expected<records::BiometricDatabase, HResult> load_database(const Uuid& database) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return std::unexpected(kFprintStoreRead);
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return std::unexpected(kFprintStoreRead);
    auto loaded = read_database(*held, *owner->credentials, database);
    if (!loaded) {
        // Its record is there though unreadable: it may name copies on a sensor.
        if (core::protected_record_damaged(loaded.error()))
            (void)note_database(*held, *owner->credentials, database);
        return std::unexpected(kFprintStoreRead);
    }
    if (!*loaded)
        return records::BiometricDatabase{};
    // A database the port did not write (one copied from another) is known from its first use;
    // reading it needs no write, so one that cannot be listed is read all the same.
    (void)note_database(*held, *owner->credentials, database);
    return std::move(**loaded);
}

HResult change_database(const Uuid& database,
                        const std::function<HResult(records::BiometricDatabase&)>& change) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return kFprintStoreRead;
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return kFprintStoreWrite;
    auto loaded = read_database(*held, *owner->credentials, database);
    if (!loaded) {
        if (core::protected_record_damaged(loaded.error()))
            (void)note_database(*held, *owner->credentials, database);
        return kFprintStoreRead;
    }
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0)
        return changed;
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    // Known before it is saved, so that a database on the disk is one the port knows: listed
    // when the list can be written (an unreadable one is begun afresh), else kept in the record
    // of databases the list does not name yet. Whatever state the list is in, the enrollment or
    // delete goes on; only a folder that takes neither record stops it.
    if (const HResult noted = note_database(*held, *owner->credentials, database); noted < 0)
        return noted;
    if (!core::save_protected_text(*held, *owner->credentials, database_key(database), text))
        return kFprintStoreWrite;
    return kSOk;
}

namespace {

// The databases a look-through reads: those of the list, those this process found listed or could
// not list, and `database`, each once.
std::vector<Uuid> known_databases(std::vector<Uuid> listed, const Uuid& database) {
    {
        std::lock_guard lock(port().mutex);
        listed.insert(listed.end(), port().listed.begin(), port().listed.end());
        listed.insert(listed.end(), port().unlisted.begin(), port().unlisted.end());
    }
    listed.push_back(database);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    return listed;
}

}  // namespace

bool sensor_copy_kept(const Uuid& database, const Uuid& id, const Bytes& key) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return true;
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return true;
    auto read = read_list(*held, *owner->credentials);
    if (!read || read->list.incomplete)
        return true;
    for (const Uuid& each : known_databases(std::move(read->list.databases), database)) {
        auto record = read_database(*held, *owner->credentials, each);
        if (!record)
            return true;
        if (!*record)
            continue;
        for (const records::BiometricTemplate& t : (*record)->templates) {
            if (each == database && t.id == id)
                continue;
            if (readerhost::sensor_print_key(t.print) == key)
                return true;
        }
    }
    return false;
}

}  // namespace bv::platform::fprint
