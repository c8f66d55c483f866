#include "platform/credential_store_secret.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE  // the object-path calls: no item objects per read
#include <libsecret/secret.h>

#include <memory>

#include "identity.hpp"

namespace bv::platform {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ListFree>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a GError out-parameter and frees it.
class ErrorSlot {
  public:
    GError** out() { return &raw_; }
    bool set() const { return raw_ != nullptr; }
    ~ErrorSlot() {
        if (raw_ != nullptr)
            g_error_free(raw_);
    }

  private:
    GError* raw_ = nullptr;
};

const SecretSchema* schema() {
    static const std::string name = std::string(identity::kAppIdentifier) + ".Credential";
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = name.c_str();
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &value;
}

// The attribute table borrows the two texts; they outlive every call that uses it.
Table attributes(const std::string& service, const std::string& account) {
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    return table;
}

// A NULL-terminated array of D-Bus object paths, as libsecret hands them out.
struct StrvFree {
    void operator()(gchar** paths) const { g_strfreev(paths); }
};
using Paths = std::unique_ptr<gchar*, StrvFree>;

bool empty(const Paths& paths) {
    return !paths || paths.get()[0] == nullptr;
}

}  // namespace

SecretCredentialStore::SecretCredentialStore()
    : SecretCredentialStore(std::string(identity::kAppIdentifier)) {}

SecretCredentialStore::SecretCredentialStore(std::string service) : service_(std::move(service)) {}

SecretCredentialStore::~SecretCredentialStore() {
    if (connection_ != nullptr)
        g_object_unref(connection_);
}

// The Secret Service with a session for moving secrets, opened on first use and kept: a key read
// is then a search and a secret fetch, with no per-call connection or item objects. The object is
// the store's own, not libsecret's process-wide one, so that forgetting it after a failure really
// opens a new session next time. Null without a bus or a service.
SecretService* SecretCredentialStore::connection(bool& reused) {
    std::lock_guard lock(mutex_);
    reused = connection_ != nullptr;
    if (connection_ == nullptr) {
        ErrorSlot error;
        SecretService* service = secret_service_open_sync(
            SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (error.set()) {
            if (service != nullptr)
                g_object_unref(service);
            return nullptr;
        }
        connection_ = service;
    }
    return SECRET_SERVICE(g_object_ref(connection_));
}

// Forgets a connection that failed (the service may have restarted, with the session gone, or
// the bus may have gone away), so the next call opens a new one.
void SecretCredentialStore::forget(SecretService* failed) {
    std::lock_guard lock(mutex_);
    if (connection_ == failed) {
        g_object_unref(connection_);
        connection_ = nullptr;
    }
}

namespace {

// One read over one connection. `retry` is set when the failure may come from a stale connection
// and no unlock was asked for, so that trying once more on a new connection asks nothing twice.
core::CredentialRead read_over(SecretService* service, const std::string& service_name,
                               const std::string& account, bool& retry) {
    using core::CredentialStatus;
    retry = false;
    Table query = attributes(service_name, account);
    // One search answers the paths of every matching item, unlocked and locked apart. Locked
    // ones count: a lookup of unlocked items alone would answer "none" for a locked keyring, and
    // the caller would then make a new key over the old one.
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    ErrorSlot search_error;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        service, schema(), query.get(), nullptr, &unlocked_raw, &locked_raw, search_error.out());
    Paths unlocked(unlocked_raw);
    Paths locked(locked_raw);
    if (!searched || search_error.set()) {
        retry = true;
        return {CredentialStatus::unavailable, {}};
    }
    if (empty(unlocked) && empty(locked))
        return {CredentialStatus::not_found, {}};

    bool asked_unlock = false;
    if (empty(unlocked)) {
        // Ask the service once to unlock (it may prompt the user); what stays locked is refused.
        asked_unlock = true;
        gchar** opened_raw = nullptr;
        ErrorSlot unlock_error;
        secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked.get()),
                                              nullptr, &opened_raw, unlock_error.out());
        unlocked.reset(opened_raw);
        if (unlock_error.set() || empty(unlocked))
            return {CredentialStatus::refused, {}};
    }

    ErrorSlot load_error;
    Value value(secret_service_get_secret_for_dbus_path_sync(service, unlocked.get()[0], nullptr,
                                                             load_error.out()));
    if (load_error.set() || !value) {
        retry = !asked_unlock;
        return {CredentialStatus::refused, {}};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr)
        return {CredentialStatus::refused, {}};
    return {CredentialStatus::found, std::string(bytes, length)};
}

}  // namespace

core::CredentialRead SecretCredentialStore::read(std::string_view account_view) {
    const std::string account(account_view);
    core::CredentialRead outcome{core::CredentialStatus::unavailable, {}};
    // A kept connection that fails gets one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = false;
        Ref<SecretService> service(connection(reused));
        if (!service)
            return {core::CredentialStatus::unavailable, {}};
        bool retry = false;
        outcome = read_over(service.get(), service_, account, retry);
        if (!retry)
            return outcome;
        forget(service.get());
        if (!reused)
            break;
    }
    return outcome;
}

core::CredentialWrite SecretCredentialStore::write(std::string_view account_view,
                                                   std::string_view secret) {
    const std::string account(account_view);
    const std::string label = std::string(identity::kProductName) + " (" + account + ")";
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reused = false;
        Ref<SecretService> service(connection(reused));
        if (!service)
            return core::CredentialWrite::failed;
        Table fields = attributes(service_, account);
        Value value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        ErrorSlot error;
        const gboolean stored = secret_service_store_sync(service.get(), schema(), fields.get(),
                                                          SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          value.get(), nullptr, error.out());
        if (stored && !error.set())
            return core::CredentialWrite::ok;
        forget(service.get());
        if (!reused)
            break;
    }
    return core::CredentialWrite::failed;
}

}  // namespace bv::platform
