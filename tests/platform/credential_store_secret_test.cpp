#include "platform/credential_store_secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/storage.hpp"

namespace bv::platform {
namespace {

// Without a session bus there is no store to ask: reads are unavailable (never "not found",
// which would make a new key) and writes fail.
TEST(SecretCredentialStore, NoSessionBusIsUnavailable) {
    ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bv-test-bus", 1), 0);
    SecretCredentialStore store;
    EXPECT_EQ(store.read("account-a").status, core::CredentialStatus::unavailable);
    EXPECT_EQ(store.write("account-a", "secret"), core::CredentialWrite::failed);

    auto key = core::load_installation_key(store);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "The operating-system credential store is unavailable.");
}

}  // namespace
}  // namespace bv::platform
