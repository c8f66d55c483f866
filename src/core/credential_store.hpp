// The operating system's credential store as the core sees it: one secret text per account under
// the program's service name (the application identifier). The answers keep apart "there is no
// such entry" and "the entry exists but cannot be read now", so a locked store is never mistaken
// for a missing key and never leads to a new key being made over an existing one.
#pragma once

#include <string>
#include <string_view>

namespace bv::core {

enum class CredentialStatus {
    found,        // the entry exists and its secret text was read
    not_found,    // the store answered and holds no such entry
    unavailable,  // the store (or the entry) cannot be opened at all
    refused,      // the entry exists or may exist but cannot be read: locked, access denied
};

struct CredentialRead {
    CredentialStatus status = CredentialStatus::unavailable;
    std::string secret;  // only with found; callers wipe it once decoded
};

enum class CredentialWrite { ok, failed };

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    virtual CredentialRead read(std::string_view account) = 0;
    // Creates the entry or replaces its secret text.
    virtual CredentialWrite write(std::string_view account, std::string_view secret) = 0;
};

}  // namespace bv::core
