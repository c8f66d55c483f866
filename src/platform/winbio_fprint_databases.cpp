// The port's private databases: each one the protected record "biometric-database:<id>", and the
// list of them, the record "biometric-databases", which names every database the port has read
// or written on this computer. A print kept on a sensor may be named by templates of several
// databases (a record copied from another, or a copy left over that a later enrollment took); its
// copy on the sensor goes only once none of them names it.
//
// The list serves only that: it never stops an identification, an enrollment or a delete. A list
// that cannot be read as itself (damaged, or sealed under an installation key that was lost) is
// set aside beside its record file and a fresh one begun in its place, marked incomplete; from
// then on the port cannot tell which databases it does not name, so a delete keeps the sensor's
// copy (a copy left over, never a print lost). A list that cannot be used now but is not damaged
// (a file this user may not read, a failing disk, a folder at its name) is left as it is and never
// set aside; meanwhile a delete keeps the sensor's copy too. A database that cannot be listed
// (such a list, or a protected folder that takes no writes) is still used, and remembered by this
// process for the same look-through and listed with the next list this process writes.
//
// A copy left over is named by no template the port can read. An enrollment that the sensor
// refuses because it holds the finger already takes such a copy (platform/winbio_fprint.cpp).
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage.hpp"
#include "platform/winbio_fprint_sessions.hpp"
#include "readerhost/print_form.hpp"

namespace bv::platform::fprint {
namespace {

constexpr std::string_view kListKey = "biometric-databases";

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

// The list, or a fresh one in place of a list that cannot be read: the unreadable one is kept
// beside its record file, and the fresh one, marked incomplete and naming the databases this
// process found listed, is saved at once so the mark outlives the process. Fails only when the
// storage cannot be used now (kFprintStoreRead) or the fresh list cannot be saved
// (kFprintStoreWrite).
std::expected<records::BiometricDatabaseList, HResult> read_list(
    const core::StorageGuard& held, core::CredentialStore& credentials) {
    auto loaded = core::load_protected_record(
        held, credentials, kListKey,
        [](std::string_view text) { return records::read_biometric_database_list_text(text); });
    if (loaded)
        return loaded->value_or(records::BiometricDatabaseList{});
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
    return fresh;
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
    auto list = read_list(held, credentials);
    if (!list)
        return list.error();
    bool added = false;
    for (const Uuid& each : adding) {
        if (std::find(list->databases.begin(), list->databases.end(), each) ==
            list->databases.end()) {
            list->databases.push_back(each);
            added = true;
        }
    }
    if (added) {
        const std::string text = records::write_biometric_database_list_text(*list);
        if (text.size() > core::kProtectedRecordMax)
            return kFprintFull;
        if (!core::save_protected_text(held, credentials, kListKey, text))
            return kFprintStoreWrite;
    }
    std::lock_guard lock(port().mutex);
    port().listed.insert(list->databases.begin(), list->databases.end());
    for (const Uuid& each : list->databases)
        port().unlisted.erase(each);
    return kSOk;
}

// A database the port found on this computer (read, written, or there but unreadable) is listed
// when the list can be read and written; when it cannot, this process still looks through it
// before deleting a sensor's copy, and lists it with the next list it writes.
void note_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                   const Uuid& database) {
    if (list_database(held, credentials, database) >= 0)
        return;
    std::lock_guard lock(port().mutex);
    port().unlisted.insert(database);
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
            note_database(*held, *owner->credentials, database);
        return std::unexpected(kFprintStoreRead);
    }
    if (!*loaded)
        return records::BiometricDatabase{};
    // A database the port did not write (one copied from another) is known from its first use;
    // reading it needs no write, so one that cannot be listed is read all the same.
    note_database(*held, *owner->credentials, database);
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
            note_database(*held, *owner->credentials, database);
        return kFprintStoreRead;
    }
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0)
        return changed;
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    // Known before it is saved, so that a database on the disk is one the port knows: listed
    // when the list can be written (an unreadable one is begun afresh), else remembered by this
    // process. Whatever state the list is in, the database's own record decides.
    note_database(*held, *owner->credentials, database);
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
    auto list = read_list(*held, *owner->credentials);
    if (!list || list->incomplete)
        return true;
    for (const Uuid& each : known_databases(std::move(list->databases), database)) {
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

bool sensor_copy_named(const Uuid& database, const Bytes& key) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return true;
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return true;
    // A list that cannot be read now names nothing to look through; the databases this process
    // knows are looked through all the same.
    auto list = read_list(*held, *owner->credentials);
    for (const Uuid& each :
         known_databases(list ? std::move(list->databases) : std::vector<Uuid>{}, database)) {
        auto record = read_database(*held, *owner->credentials, each);
        if (!record || !*record)
            continue;
        for (const records::BiometricTemplate& t : (*record)->templates) {
            if (readerhost::raw_print_key(t.print) == key)
                return true;
        }
    }
    return false;
}

}  // namespace bv::platform::fprint
