// The credential store of the program: the desktop's Secret Service (GNOME Keyring, KWallet and
// the like) reached through libsecret over the session bus. Entries carry two attributes,
// "service" (the application identifier) and "account". A locked entry reads as refused, never
// as missing; no session bus or no Secret Service reads as unavailable.
#pragma once

#include <mutex>
#include <string>

#include "core/credential_store.hpp"

// libsecret's service object (SecretService), kept by the store between calls.
struct _SecretService;

namespace bv::platform {

class SecretCredentialStore : public core::CredentialStore {
  public:
    SecretCredentialStore();
    // Another service name, for tests that must not touch the program's own entries.
    explicit SecretCredentialStore(std::string service);
    ~SecretCredentialStore() override;
    SecretCredentialStore(const SecretCredentialStore&) = delete;
    SecretCredentialStore& operator=(const SecretCredentialStore&) = delete;

    core::CredentialRead read(std::string_view account) override;
    core::CredentialWrite write(std::string_view account, std::string_view secret) override;

  private:
    // A new reference to the kept connection (the caller drops it), or null; `reused` tells a kept
    // connection from one opened by this call.
    ::_SecretService* connection(bool& reused);
    void forget(::_SecretService* failed);

    std::string service_;
    std::mutex mutex_;
    ::_SecretService* connection_ = nullptr;
};

}  // namespace bv::platform
