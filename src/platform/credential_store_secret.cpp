#include "platform/credential_store_secret.hpp"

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

// The Secret Service with a session for moving secrets; none without a bus or a service.
Ref<SecretService> connect() {
    ErrorSlot error;
    Ref<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (error.set())
        return nullptr;
    return service;
}

// The first item of the list that is unlocked, else null.
SecretItem* first_unlocked(GList* items) {
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = static_cast<SecretItem*>(it->data);
        if (!secret_item_get_locked(item))
            return item;
    }
    return nullptr;
}

}  // namespace

SecretCredentialStore::SecretCredentialStore()
    : SecretCredentialStore(std::string(identity::kAppIdentifier)) {}

SecretCredentialStore::SecretCredentialStore(std::string service) : service_(std::move(service)) {}

core::CredentialRead SecretCredentialStore::read(std::string_view account_view) {
    using core::CredentialStatus;
    Ref<SecretService> service = connect();
    if (!service)
        return {CredentialStatus::unavailable, {}};

    const std::string account(account_view);
    Table query = attributes(service_, account);
    ErrorSlot search_error;
    // Every matching item, locked ones too: a lookup of unlocked items alone would answer
    // "none" for a locked keyring, and the caller would then make a new key over the old one.
    ItemList items(secret_service_search_sync(service.get(), schema(), query.get(),
                                              SECRET_SEARCH_ALL, nullptr, search_error.out()));
    if (search_error.set())
        return {CredentialStatus::unavailable, {}};
    if (!items)
        return {CredentialStatus::not_found, {}};

    SecretItem* item = first_unlocked(items.get());
    ItemList unlocked;
    if (item == nullptr) {
        // Ask the service to unlock (it may prompt the user); what stays locked is refused.
        ErrorSlot unlock_error;
        GList* raw = nullptr;
        secret_service_unlock_sync(service.get(), items.get(), nullptr, &raw, unlock_error.out());
        unlocked.reset(raw);
        if (!unlocked)
            return {CredentialStatus::refused, {}};
        item = static_cast<SecretItem*>(unlocked->data);
    }

    ErrorSlot load_error;
    if (!secret_item_load_secret_sync(item, nullptr, load_error.out()) || load_error.set())
        return {CredentialStatus::refused, {}};
    Value value(secret_item_get_secret(item));
    if (!value)
        return {CredentialStatus::refused, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr)
        return {CredentialStatus::refused, {}};
    return {CredentialStatus::found, std::string(bytes, length)};
}

core::CredentialWrite SecretCredentialStore::write(std::string_view account_view,
                                                   std::string_view secret) {
    Ref<SecretService> service = connect();
    if (!service)
        return core::CredentialWrite::failed;
    const std::string account(account_view);
    Table fields = attributes(service_, account);
    const std::string label = std::string(identity::kProductName) + " (" + account + ")";
    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    ErrorSlot error;
    gboolean stored =
        secret_service_store_sync(service.get(), schema(), fields.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, error.out());
    if (!stored || error.set())
        return core::CredentialWrite::failed;
    return core::CredentialWrite::ok;
}

}  // namespace bv::platform
