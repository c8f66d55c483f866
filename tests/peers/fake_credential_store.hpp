// An in-memory credential store for tests. Entries live in a map; a test can make reads or
// writes answer a chosen outcome and can see how often each was called.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/credential_store.hpp"

namespace bv::test {

class FakeCredentialStore : public core::CredentialStore {
  public:
    core::CredentialRead read(std::string_view account) override;
    core::CredentialWrite write(std::string_view account, std::string_view secret) override;

    // Every read answers this status (without a secret) until cleared.
    void force_read(std::optional<core::CredentialStatus> status);
    // Every write answers this until cleared; a forced failure stores nothing.
    void force_write(std::optional<core::CredentialWrite> outcome);

    void set(std::string_view account, std::string_view secret);
    void erase(std::string_view account);
    std::optional<std::string> secret(std::string_view account) const;

    int reads() const;
    int writes() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> entries_;
    std::optional<core::CredentialStatus> forced_read_;
    std::optional<core::CredentialWrite> forced_write_;
    int reads_ = 0;
    int writes_ = 0;
};

}  // namespace bv::test
