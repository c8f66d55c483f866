// The libsecret store against a real Secret Service (run by with_secret_service.sh).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "core/storage.hpp"
#include "platform/credential_store_secret.hpp"

namespace bv::platform {
namespace {

using core::CredentialStatus;
using core::CredentialWrite;

void lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    EXPECT_EQ(error, nullptr);
    g_object_unref(collection);
    g_object_unref(service);
}

TEST(SecretService, WritesReadsAndRefusesWhenLocked) {
    SecretCredentialStore store;
    EXPECT_EQ(store.read("account-a").status, CredentialStatus::not_found);

    ASSERT_EQ(store.write("account-a", "first"), CredentialWrite::ok);
    auto first = store.read("account-a");
    EXPECT_EQ(first.status, CredentialStatus::found);
    EXPECT_EQ(first.secret, "first");

    // A second write replaces the entry; a fresh client reads the same text.
    ASSERT_EQ(store.write("account-a", "second"), CredentialWrite::ok);
    auto again = SecretCredentialStore().read("account-a");
    EXPECT_EQ(again.status, CredentialStatus::found);
    EXPECT_EQ(again.secret, "second");

    // Entries of another service or account are not mixed up.
    EXPECT_EQ(SecretCredentialStore("another.service").read("account-a").status,
              CredentialStatus::not_found);
    EXPECT_EQ(store.read("account-b").status, CredentialStatus::not_found);

    ASSERT_EQ(store.write(core::kInstallationKeyAccount, std::string(44, 'A')),
              CredentialWrite::ok);
    lock_default_collection();

    // A locked entry is refused, never missing, so no new key is made over the stored one.
    EXPECT_EQ(store.read("account-a").status, CredentialStatus::refused);
    auto key = core::load_installation_key(store);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(),
              "Unlock the operating-system credential store to use protected storage.");
}

// Replaces the running keyring daemon with a new one, unlocked with the wrapper's password.
void restart_keyring() {
    ASSERT_EQ(std::system("printf pw | gnome-keyring-daemon --replace --unlock "
                          "--components=secrets >/dev/null 2>&1"),
              0);
}

// The store keeps its connection between reads; a Secret Service that restarts under it is found
// again rather than leaving every later read failing.
TEST(SecretService, ReadsAgainAfterTheServiceRestarts) {
    restart_keyring();
    SecretCredentialStore store("restart.service");
    ASSERT_EQ(store.write("account-r", "kept"), CredentialWrite::ok);
    ASSERT_EQ(store.read("account-r").status, CredentialStatus::found);

    restart_keyring();
    auto after = store.read("account-r");
    EXPECT_EQ(after.status, CredentialStatus::found);
    EXPECT_EQ(after.secret, "kept");
}

}  // namespace
}  // namespace bv::platform
