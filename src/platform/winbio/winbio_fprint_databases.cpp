// The port's private databases: each one the protected record "biometric-database:<id>", and the
// list of them, the record "biometric-databases", which names every database the port has read
// or written on this computer. A print kept on a sensor may be named by templates of several
// databases (a record copied from another, or a copy the same finger's enrollment in another
// database took); its copy on the sensor goes with the delete of the last template the port knows
// to name it: only its maker's delete takes it off, and a maker's delete that keeps it because
// another template names it makes that one the maker, in the same hold of the storage lock.
//
// The list serves only that: it never stops an identification, an enrollment or a delete. A list
// that cannot be read as itself (damaged, or sealed under an installation key that was lost) is
// set aside beside its record file and a fresh one begun in its place, marked incomplete, as is a
// list missing while the record of the database in use is there (a list existed, and is lost); from
// then on the port cannot tell which databases it does not name, so a delete keeps the sensor's
// copy (a copy left over, never a print lost). A list that cannot be used now but is not damaged
// (a file this user may not read, a failing disk, a folder at its name) is left as it is and never
// set aside; meanwhile a delete keeps the sensor's copy too. A database that cannot be listed
// (such a list, or a protected folder that takes no writes) is still used, and remembered by this
// process for the same look-through; one saved meanwhile is also kept in the record
// "biometric-databases-unlisted", so that no restart forgets it, and the next list written takes
// it in.
//
// An enrollment that the sensor refuses because it holds the finger already takes that copy,
// whichever databases name it, and a template that took its copy never deletes it unless a maker's
// delete made it the maker (or a delete of its own database left that copy waiting to leave): so a
// database the port cannot know (one of another account, or one a lost list no longer names) never
// loses a print through a delete of a template that took it.
//
// Each database's record also keeps the ids of the templates it deleted, and the print of a copy
// that still waits to leave the sensor, so that a delete answers by what its database deleted.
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

// The list, or a fresh one in place of a list that is lost: one that cannot be read as itself,
// kept beside its record file, or one missing while a record of the databases it would name is
// there (`record_there`: a database record of this port in use shows that a list existed). The
// fresh one, marked incomplete and naming the databases this process found listed, is saved at
// once so the mark outlives the process. Either names the databases saved while the list could not
// be read. Fails only when the storage cannot be used now (kFprintStoreRead) or the fresh list
// cannot be saved (kFprintStoreWrite).
std::expected<ReadList, HResult> read_list(const core::StorageGuard& held,
                                           core::CredentialStore& credentials, bool record_there) {
    auto loaded = core::load_protected_record(
        held, credentials, kListKey,
        [](std::string_view text) { return records::read_biometric_database_list_text(text); });
    if (loaded && (*loaded || !record_there))
        return with_unlisted(held, credentials, loaded->value_or(records::BiometricDatabaseList{}));
    if (!loaded && !core::protected_record_damaged(loaded.error()))
        return std::unexpected(kFprintStoreRead);
    records::BiometricDatabaseList fresh{.databases = {}, .incomplete = true};
    {
        std::lock_guard lock(port().mutex);
        fresh.databases.assign(port().listed.begin(), port().listed.end());
    }
    // A missing list keeps nothing beside.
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
                      const Uuid& database, bool record_there) {
    std::vector<Uuid> adding{database};
    {
        std::lock_guard lock(port().mutex);
        if (port().listed.contains(database))
            return kSOk;
        adding.insert(adding.end(), port().unlisted.begin(), port().unlisted.end());
    }
    auto read = read_list(held, credentials, record_there);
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
// `record_there`: the database's record is on the disk.
HResult note_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database, bool record_there) {
    if (list_database(held, credentials, database, record_there) >= 0)
        return kSOk;
    {
        std::lock_guard lock(port().mutex);
        port().unlisted.insert(database);
    }
    return keep_unlisted(held, credentials, database);
}

// What a use of a database answers when the storage lock cannot be taken: cancelled when its
// session's cancel ended the wait, kFprintStoreHeld when another copy of the program keeps the
// storage, else `otherwise`.
HResult not_held(std::string_view failure, HResult otherwise) {
    if (failure == core::kStorageWaitCancelled)
        return kWinBioCanceled;
    if (failure == core::kStorageInUseElsewhere)
        return kFprintStoreHeld;
    return otherwise;
}

}  // namespace

std::expected<records::BiometricDatabase, HResult> load_database(const Uuid& database) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return std::unexpected(kFprintStoreRead);
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return std::unexpected(not_held(held.error(), kFprintStoreRead));
    auto loaded = read_database(*held, *owner->credentials, database);
    if (!loaded) {
        // Its record is there though unreadable: it may name copies on a sensor.
        if (core::protected_record_damaged(loaded.error()))
            (void)note_database(*held, *owner->credentials, database, true);
        return std::unexpected(kFprintStoreRead);
    }
    if (!*loaded)
        return records::BiometricDatabase{};
    // A database the port did not write (one copied from another) is known from its first use;
    // reading it needs no write, so one that cannot be listed is read all the same.
    (void)note_database(*held, *owner->credentials, database, true);
    return std::move(**loaded);
}

namespace {

// Saves the database's record under the hold. Known before it is saved, so that a database on the
// disk is one the port knows: listed when the list can be written (a lost one is begun afresh),
// else kept in the record of databases the list does not name yet. Whatever state the list is in,
// the enrollment or delete goes on; only a folder that takes neither record stops it.
HResult save_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database, const records::BiometricDatabase& record,
                      bool record_there) {
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    if (const HResult noted = note_database(held, credentials, database, record_there); noted < 0)
        return noted;
    if (!core::save_protected_text(held, credentials, database_key(database), text))
        return kFprintStoreWrite;
    return kSOk;
}

}  // namespace

HResult change_database(const Uuid& database,
                        const std::function<HResult(records::BiometricDatabase&)>& change) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return kFprintStoreRead;
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return not_held(held.error(), kFprintStoreWrite);
    auto loaded = read_database(*held, *owner->credentials, database);
    if (!loaded) {
        if (core::protected_record_damaged(loaded.error()))
            (void)note_database(*held, *owner->credentials, database, true);
        return kFprintStoreRead;
    }
    const bool there = loaded->has_value();
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0)
        return changed;
    return save_database(*held, *owner->credentials, database, record, there);
}

bool made_here(const records::BiometricTemplate& t) {
    if (t.made)
        return *t.made;
    return t.print.size() <= readerhost::kPrintMax &&
           readerhost::print_user_name(t.print) == t.id.to_string();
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

// What the port knows of the other templates that name one sensor copy.
struct Namers {
    // Every database the port knows was read, and the list names them all.
    bool can_tell = true;
    // Another template names the copy.
    bool named = false;
    // One of them made it (or counts as its maker).
    bool maker_left = false;
    // The first of them, to become the copy's maker: its database and place there, and that
    // database's record when it is another one.
    std::optional<Uuid> heir_database{};
    std::size_t heir_place = 0;
    records::BiometricDatabase heir_record{};
};

// Looks through the database's own record (`record`, as it stands in this hold, the template
// `id` aside) and every other database the port knows for templates naming the copy of `key`.
Namers look_through(const core::StorageGuard& held, core::CredentialStore& credentials,
                    const Uuid& database, const records::BiometricDatabase& record, const Uuid& id,
                    const Bytes& key) {
    Namers found;
    const auto note = [&](const Uuid& in, const records::BiometricDatabase& r) {
        for (std::size_t i = 0; i < r.templates.size(); ++i) {
            const records::BiometricTemplate& t = r.templates[i];
            if ((in == database && t.id == id) || readerhost::sensor_print_key(t.print) != key)
                continue;
            found.maker_left = found.maker_left || made_here(t);
            if (!found.named) {
                found.heir_database = in;
                found.heir_place = i;
                if (in != database)
                    found.heir_record = r;
            }
            found.named = true;
        }
    };
    note(database, record);
    // A list that cannot be read now still leaves the databases this process knows to look
    // through: a template among them that names the copy is to become its maker all the same,
    // or its own delete never takes the copy off.
    auto read = read_list(held, credentials, true);
    found.can_tell = read && !read->list.incomplete;
    std::vector<Uuid> listed = read ? std::move(read->list.databases) : std::vector<Uuid>{};
    for (const Uuid& each : known_databases(std::move(listed), database)) {
        if (each == database)
            continue;
        auto other = read_database(held, credentials, each);
        if (!other)
            found.can_tell = false;
        else if (*other)
            note(each, **other);
    }
    return found;
}

// Whether the copy of `print`, whose maker's template (`id`) leaves `record`, stays on the sensor:
// another template the port knows names it, or the port cannot tell. When another template names
// it and none of them is its maker, the first becomes its maker, in `record` or saved in its own
// database's record within this hold, before `record` is saved; a failure to save that fails the
// delete.
std::expected<bool, HResult> copy_stays(const core::StorageGuard& held,
                                        core::CredentialStore& credentials, const Uuid& database,
                                        records::BiometricDatabase& record, const Uuid& id,
                                        const Bytes& key) {
    Namers namers = look_through(held, credentials, database, record, id, key);
    if (namers.named && !namers.maker_left) {
        if (*namers.heir_database == database) {
            record.templates[namers.heir_place].made = true;
        } else {
            namers.heir_record.templates[namers.heir_place].made = true;
            const HResult saved =
                save_database(held, credentials, *namers.heir_database, namers.heir_record, true);
            if (saved < 0)
                return std::unexpected(saved);
        }
    }
    return namers.named || !namers.can_tell;
}

// Keeps `entry` as the database's latest deletion, within the bound.
void keep_deleted(records::BiometricDatabase& record, records::DeletedTemplate entry) {
    std::erase_if(record.deleted,
                  [&](const records::DeletedTemplate& d) { return d.id == entry.id; });
    record.deleted.push_back(std::move(entry));
    if (record.deleted.size() > records::kDeletedTemplatesKept)
        record.deleted.erase(record.deleted.begin(),
                             record.deleted.end() - records::kDeletedTemplatesKept);
}

// The delete of a template the record holds: the template leaves, and its copy is taken off the
// sensor only by its maker, once no other template the port knows names it and the port can tell.
std::expected<Removal, HResult> delete_held(const core::StorageGuard& held,
                                            core::CredentialStore& credentials,
                                            const Uuid& database,
                                            records::BiometricDatabase& record, std::size_t place) {
    const Uuid id = record.templates[place].id;
    Removal removal{.id = id,
                    .print = record.templates[place].print,
                    .gone = record.templates[place],
                    .place = place};
    record.templates.erase(record.templates.begin() + static_cast<std::ptrdiff_t>(place));
    records::DeletedTemplate entry{.id = id};
    if (removal.print.size() <= readerhost::kPrintMax) {
        const auto key = readerhost::sensor_print_key(removal.print);
        // A print not kept on a sensor is handed to the host all the same (it has nothing to do).
        removal.remove = !key;
        // A copy that an earlier delete of this database left waiting to leave the sensor (one
        // killed after its record save, or whose template could not be put back) and that this
        // template took again: it is the last the port knows to name the copy, as its maker
        // would be. The earlier delete, should it be tried again, finds the copy gone or named.
        const bool waiting =
            key && std::any_of(record.deleted.begin(), record.deleted.end(), [&](const auto& d) {
                return d.leaving && readerhost::sensor_print_key(*d.leaving) == key;
            });
        if (key && (made_here(*removal.gone) || waiting)) {
            auto stays = copy_stays(held, credentials, database, record, id, *key);
            if (!stays)
                return std::unexpected(stays.error());
            removal.remove = !*stays;
            if (removal.remove)
                entry.leaving = removal.print;
        }
    }
    keep_deleted(record, std::move(entry));
    return removal;
}

// A delete tried again of a template the database deleted: done, or its copy still waits to leave
// the sensor, where it goes unless a template the port knows names it now (or the port cannot
// tell), which then becomes its maker.
std::expected<Removal, HResult> delete_again(const core::StorageGuard& held,
                                             core::CredentialStore& credentials,
                                             const Uuid& database,
                                             records::BiometricDatabase& record,
                                             records::DeletedTemplate& entry) {
    Removal removal{.id = entry.id};
    if (!entry.leaving)
        return removal;
    removal.print = *entry.leaving;
    const auto key = readerhost::sensor_print_key(removal.print);
    std::expected<bool, HResult> stays = false;
    if (key)
        stays = copy_stays(held, credentials, database, record, entry.id, *key);
    if (!stays)
        return std::unexpected(stays.error());
    removal.remove = !*stays;
    if (!removal.remove)
        entry.leaving.reset();
    return removal;
}

}  // namespace

Removal begin_delete(const Uuid& database, const Uuid& id) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return Removal{.result = kFprintStoreRead};
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return Removal{.result = not_held(held.error(), kFprintStoreRead)};
    auto loaded = read_database(*held, *owner->credentials, database);
    if (!loaded) {
        if (core::protected_record_damaged(loaded.error()))
            (void)note_database(*held, *owner->credentials, database, true);
        return Removal{.result = kFprintStoreRead};
    }
    if (!*loaded)
        return Removal{.result = kWinBioUnknownIdentity};
    records::BiometricDatabase& record = **loaded;
    const auto same = [&](const auto& t) { return t.id == id; };
    const auto held_at = std::find_if(record.templates.begin(), record.templates.end(), same);
    const auto deleted_at = std::find_if(record.deleted.begin(), record.deleted.end(), same);
    std::expected<Removal, HResult> removal;
    if (held_at != record.templates.end()) {
        removal = delete_held(*held, *owner->credentials, database, record,
                              static_cast<std::size_t>(held_at - record.templates.begin()));
    } else if (deleted_at != record.deleted.end()) {
        const bool leaving = deleted_at->leaving.has_value();
        removal = delete_again(*held, *owner->credentials, database, record, *deleted_at);
        // Nothing changed: nothing to save.
        if (removal && (!leaving || removal->remove))
            return *removal;
    } else {
        // Never held here (or deleted so long ago that the record no longer names it): nothing is
        // removed, as the framework answers for a template it does not hold.
        return Removal{.result = kWinBioUnknownIdentity};
    }
    if (!removal)
        return Removal{.result = removal.error()};
    const HResult saved = save_database(*held, *owner->credentials, database, record, true);
    if (saved < 0)
        return Removal{.result = saved};
    return *removal;
}

HResult end_delete(const Uuid& database, const Removal& removal, bool removed) {
    const Uuid& id = removal.id;
    return change_database(database, [&](records::BiometricDatabase& record) {
        const auto entry =
            std::find_if(record.deleted.begin(), record.deleted.end(),
                         [&](const records::DeletedTemplate& d) { return d.id == id; });
        if (removed) {
            if (entry != record.deleted.end())
                entry->leaving.reset();
            return kSOk;
        }
        if (entry != record.deleted.end())
            record.deleted.erase(entry);
        if (removal.gone &&
            std::none_of(record.templates.begin(), record.templates.end(),
                         [&](const records::BiometricTemplate& t) { return t.id == id; })) {
            const auto at = std::min(removal.place, record.templates.size());
            record.templates.insert(record.templates.begin() + static_cast<std::ptrdiff_t>(at),
                                    *removal.gone);
        }
        return kSOk;
    });
}

}  // namespace bv::platform::fprint
