// The port's private databases: each one the protected record "biometric-database:<id>", and the
// list of them, the record "biometric-databases", which names every database the port has read
// or written on this computer. A print kept on a sensor may be named by templates of several
// databases (a record copied from another); its copy on the sensor goes only once none of them
// names it.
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

// The database's record; none when it was never saved.
std::expected<std::optional<records::BiometricDatabase>, HResult> read_database(
    const core::StorageGuard& held, core::CredentialStore& credentials, const Uuid& database) {
    auto loaded = core::load_protected_record(
        held, credentials, database_key(database),
        [](std::string_view text) { return records::read_biometric_database_text(text); });
    if (!loaded)
        return std::unexpected(kFprintStoreRead);
    return std::move(*loaded);
}

std::expected<records::BiometricDatabaseList, HResult> read_list(
    const core::StorageGuard& held, core::CredentialStore& credentials) {
    auto loaded = core::load_protected_record(
        held, credentials, kListKey,
        [](std::string_view text) { return records::read_biometric_database_list_text(text); });
    if (!loaded)
        return std::unexpected(kFprintStoreRead);
    return loaded->value_or(records::BiometricDatabaseList{});
}

// Adds the database to the list unless it is there. The port remembers the ids it has found
// listed, so that using a database it knows reads no second record.
HResult list_database(const core::StorageGuard& held, core::CredentialStore& credentials,
                      const Uuid& database) {
    {
        std::lock_guard lock(port().mutex);
        if (port().listed.contains(database))
            return kSOk;
    }
    auto list = read_list(held, credentials);
    if (!list)
        return list.error();
    if (std::find(list->databases.begin(), list->databases.end(), database) ==
        list->databases.end()) {
        list->databases.push_back(database);
        const std::string text = records::write_biometric_database_list_text(*list);
        if (text.size() > core::kProtectedRecordMax)
            return kFprintFull;
        if (!core::save_protected_text(held, credentials, kListKey, text))
            return kFprintStoreWrite;
    }
    std::lock_guard lock(port().mutex);
    port().listed.insert(list->databases.begin(), list->databases.end());
    return kSOk;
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
    if (!loaded)
        return std::unexpected(loaded.error());
    if (!*loaded)
        return records::BiometricDatabase{};
    // A database the port did not write (one copied from another) is known from its first use.
    if (const HResult listed = list_database(*held, *owner->credentials, database); listed < 0)
        return std::unexpected(listed);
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
    if (!loaded)
        return loaded.error();
    records::BiometricDatabase record = loaded->value_or(records::BiometricDatabase{});
    if (const HResult changed = change(record); changed < 0)
        return changed;
    const std::string text = records::write_biometric_database_text(record);
    if (text.size() > core::kProtectedRecordMax)
        return kFprintFull;
    // Listed before it is saved: a database on the disk is always one the port knows.
    if (const HResult listed = list_database(*held, *owner->credentials, database); listed < 0)
        return listed;
    if (!core::save_protected_text(*held, *owner->credentials, database_key(database), text))
        return kFprintStoreWrite;
    return kSOk;
}

std::expected<bool, HResult> sensor_copy_named_elsewhere(const Uuid& database, const Uuid& id,
                                                         const Bytes& key) {
    auto owner = desktop();
    if (!owner || !owner->credentials)
        return std::unexpected(kFprintStoreRead);
    auto held = core::lock_storage(owner->protected_folder);
    if (!held)
        return std::unexpected(kFprintStoreRead);
    auto list = read_list(*held, *owner->credentials);
    if (!list)
        return std::unexpected(list.error());
    std::vector<Uuid> databases = std::move(list->databases);
    if (std::find(databases.begin(), databases.end(), database) == databases.end())
        databases.push_back(database);
    for (const Uuid& each : databases) {
        auto record = read_database(*held, *owner->credentials, each);
        if (!record)
            return std::unexpected(record.error());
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
