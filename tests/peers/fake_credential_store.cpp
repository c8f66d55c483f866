/*
 * Keeps test credentials in a map guarded by one mutex, so several threads may share the store.
 * read and write count each call first, then answer a forced outcome if one is set or go to the
 * map. set, erase and secret seed and inspect entries without touching the counters or the forced
 * outcomes.
 */
#include "fake_credential_store.hpp"

namespace bv::test {

core::CredentialRead FakeCredentialStore::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    ++reads_;
    // A forced status wins even when the account has an entry, and the call is still counted.
    if (forced_read_)
        return {*forced_read_, {}};
    auto it = entries_.find(account);
    if (it == entries_.end())
        return {core::CredentialStatus::not_found, {}};
    return {core::CredentialStatus::found, it->second};
}

core::CredentialWrite FakeCredentialStore::write(std::string_view account,
                                                 std::string_view secret) {
    std::lock_guard lock(mutex_);
    ++writes_;
    // A forced ok is not a failure: the write falls through and stores as usual.
    if (forced_write_ && *forced_write_ != core::CredentialWrite::ok)
        return *forced_write_;
    entries_.insert_or_assign(std::string(account), std::string(secret));
    return core::CredentialWrite::ok;
}

void FakeCredentialStore::force_read(std::optional<core::CredentialStatus> status) {
    std::lock_guard lock(mutex_);
    forced_read_ = status;
}

void FakeCredentialStore::force_write(std::optional<core::CredentialWrite> outcome) {
    std::lock_guard lock(mutex_);
    forced_write_ = outcome;
}

void FakeCredentialStore::set(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(account), std::string(secret));
}

void FakeCredentialStore::erase(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(account); it != entries_.end())
        entries_.erase(it);
}

std::optional<std::string> FakeCredentialStore::secret(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

int FakeCredentialStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int FakeCredentialStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace bv::test
