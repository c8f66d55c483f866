// The protected pending-attendance queues and the organization's index of the staff accounts
// that have one.
//
// Promises:
// - One queue per (organization, staff account), record "pending-attendance:<org>:<staff>": a
//   JSON array of scans in capture order. No record reads as an empty queue; an empty queue is
//   saved as an empty array, never deleted. The queue itself has no size limit.
// - One index per organization, record "pending-staff-index:<org>": a JSON array of staff
//   account ids in first-added order, without repeats, at most kPendingStaffMax accounts. An
//   account is added the first time one of its queues is saved (or registered while not empty)
//   and never removed; an account already listed is never refused.
// - Each call holds the storage lock for its whole run, so its loads and saves are one step
//   for every other protected read or write. The index is always written before the queue, so a
//   saved queue is always findable through the index.
// - Failures are the sentences of protected storage, unchanged, plus "Protected storage is
//   busy." for a poisoned lock and the support sentence for a full index.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/credential_store.hpp"
#include "core/storage.hpp"
#include "records/attendance.hpp"
#include "records/session.hpp"
#include "util/uuid.hpp"

namespace bv::core {

inline constexpr std::size_t kPendingStaffMax = 1'000;
// Scans one staff account's queue holds at most.
inline constexpr std::size_t kPendingQueueMax = 500;

std::string pending_queue_key(const Uuid& organization_id, const Uuid& staff_id);
std::string pending_staff_index_key(const Uuid& organization_id);

// The index's JSON text, and its reading (an array of UUID texts).
std::string write_pending_staff_index_text(std::span<const Uuid> index);
std::expected<std::vector<Uuid>, std::string> read_pending_staff_index_text(std::string_view text);

// The signed-in staff account's queue; empty when there is no record.
std::expected<std::vector<records::Pending>, std::string> load_pending_attendance(
    StorageLock& storage, CredentialStore& credentials, const records::Session& session);

// Makes sure `staff_id` is in the organization's index, then replaces its queue with `queue`.
// When the account cannot be indexed nothing is written.
std::expected<void, std::string> save_pending_attendance(StorageLock& storage,
                                                         CredentialStore& credentials,
                                                         const records::Session& session,
                                                         const Uuid& staff_id,
                                                         std::span<const records::Pending> queue);

// For the commands that only list a queue: loads the signed-in account's queue and, when it is
// not empty and the account is not yet indexed, adds the account to the index, all under one
// hold of the storage lock. It never writes the queue, so a scan appended or removed by another
// command is never overwritten by an older copy. Returns the queue as loaded.
std::expected<std::vector<records::Pending>, std::string> register_pending_staff(
    StorageLock& storage, CredentialStore& credentials, const records::Session& session);

}  // namespace bv::core
