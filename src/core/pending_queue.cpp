/*
 * Stores each staff member's pending attendance queue as a protected record keyed by organization
 * and staff id, and keeps, per organization, an index of the staff ids that have a queue. Every
 * public function takes the storage lock once and passes the held guard to the private helpers, so
 * the index and queue reads and writes of one call happen under one hold. Saving a queue first
 * makes sure its staff id is indexed; registering indexes the session's actor only when that
 * actor's stored queue is not empty. The index is written as a JSON array of UUIDs and holds at
 * most kPendingStaffMax ids.
 */
#include "core/pending_queue.hpp"

#include <algorithm>
#include <utility>

#include "records/json_rules.hpp"

namespace bv::core {
namespace {

using records::Pending;
using records::Session;

// Returned when the organization's index already holds kPendingStaffMax ids and a new staff id
// would be added.
constexpr std::string_view kIndexFull =
    "Review this installation's saved scan accounts with Brelvanta support.";

using Queue = std::vector<Pending>;
using Index = std::vector<Uuid>;

std::expected<std::string, std::string> encode_queue(std::span<const Pending> queue) {
    return records::write_pending_queue_text(queue);
}

std::expected<std::string, std::string> encode_index(const Index& index) {
    return write_pending_staff_index_text(index);
}

// A record not yet stored reads as an empty queue; a read or decode failure is passed on as its
// message.
std::expected<Queue, std::string> load_queue(const StorageGuard& held, CredentialStore& credentials,
                                             const std::string& key) {
    auto loaded = load_protected_record(held, credentials, key, records::read_pending_queue_text);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    return loaded->value_or(Queue{});
}

std::expected<Index, std::string> load_index(const StorageGuard& held, CredentialStore& credentials,
                                             const Uuid& organization_id) {
    auto loaded = load_protected_record(held, credentials, pending_staff_index_key(organization_id),
                                        read_pending_staff_index_text);
    if (!loaded)
        return std::unexpected(std::move(loaded.error()));
    return loaded->value_or(Index{});
}

// Adds `staff_id` to the organization's index unless it is there; the caller holds the lock.
std::expected<void, std::string> ensure_indexed(const StorageGuard& held,
                                                CredentialStore& credentials,
                                                const Uuid& organization_id, const Uuid& staff_id) {
    auto index = load_index(held, credentials, organization_id);
    if (!index)
        return std::unexpected(std::move(index.error()));
    // Already indexed: nothing is written, so repeated saves for one staff id leave the index
    // unchanged.
    if (std::find(index->begin(), index->end(), staff_id) != index->end())
        return {};
    // The cap is checked only for a new id; an index at the cap still accepts ids it already
    // holds.
    if (index->size() >= kPendingStaffMax)
        return std::unexpected(std::string(kIndexFull));
    index->push_back(staff_id);
    return save_protected_record(held, credentials, pending_staff_index_key(organization_id),
                                 *index, encode_index);
}

}  // namespace

// Each id appears in its to_string form, separated by ":" after the "pending-attendance" prefix.
std::string pending_queue_key(const Uuid& organization_id, const Uuid& staff_id) {
    return "pending-attendance:" + organization_id.to_string() + ":" + staff_id.to_string();
}

std::string pending_staff_index_key(const Uuid& organization_id) {
    return "pending-staff-index:" + organization_id.to_string();
}

std::string write_pending_staff_index_text(std::span<const Uuid> index) {
    records::JsonWriter w;
    w.begin_array();
    for (const Uuid& id : index)
        w.uuid(id);
    w.end_array();
    return w.take();
}

std::expected<std::vector<Uuid>, std::string> read_pending_staff_index_text(std::string_view text) {
    // A strict parse, then a list of UUIDs; a list error is turned into its description text.
    auto node = records::parse_strict(text);
    if (!node)
        return std::unexpected(std::move(node.error()));
    auto ids = records::read_list(*node, records::read_uuid);
    if (!ids)
        return std::unexpected(ids.error().describe());
    return std::move(*ids);
}

std::expected<std::vector<Pending>, std::string> load_pending_attendance(
    StorageLock& storage, CredentialStore& credentials, const Session& session) {
    // Reads only the queue of the session's own actor, under the storage lock.
    auto held = lock_storage(storage);
    if (!held)
        return std::unexpected(std::move(held.error()));
    return load_queue(*held, credentials,
                      pending_queue_key(session.organization.id, session.actor.id));
}

std::expected<void, std::string> save_pending_attendance(StorageLock& storage,
                                                         CredentialStore& credentials,
                                                         const Session& session,
                                                         const Uuid& staff_id,
                                                         std::span<const Pending> queue) {
    auto held = lock_storage(storage);
    if (!held)
        return std::unexpected(std::move(held.error()));
    const Uuid& organization_id = session.organization.id;
    // The index is updated before the queue is written, under the same held lock: when indexing
    // fails the queue is not saved, and when the queue write then fails the id stays indexed.
    if (auto indexed = ensure_indexed(*held, credentials, organization_id, staff_id); !indexed)
        return indexed;
    // Saved under staff_id, which may differ from the session's actor; the organization always
    // comes from the session.
    return save_protected_record(*held, credentials, pending_queue_key(organization_id, staff_id),
                                 queue, encode_queue);
}

std::expected<std::vector<Pending>, std::string> register_pending_staff(
    StorageLock& storage, CredentialStore& credentials, const Session& session) {
    auto held = lock_storage(storage);
    if (!held)
        return std::unexpected(std::move(held.error()));
    const Uuid& organization_id = session.organization.id;
    auto queue =
        load_queue(*held, credentials, pending_queue_key(organization_id, session.actor.id));
    // A failed load or an empty queue returns at once, so an actor with nothing pending is never
    // added to the index; otherwise the loaded queue is returned only after indexing succeeds.
    if (!queue || queue->empty())
        return queue;
    if (auto indexed = ensure_indexed(*held, credentials, organization_id, session.actor.id);
        !indexed)
        return std::unexpected(std::move(indexed.error()));
    return queue;
}

}  // namespace bv::core
