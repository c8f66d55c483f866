// The pending queues and the staff index over real protected files in a temporary folder, with
// the in-memory credential store.
#include "core/pending_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/storage.hpp"
#include "peers/fake_credential_store.hpp"

namespace bv::core {
namespace {

using records::Pending;
using records::Session;

// The exact sentence the tests expect whenever a save or a registration would add a new account to
// a staff index that already holds the maximum number of entries.
const std::string kIndexFull =
    "Review this installation's saved scan accounts with Brelvanta support.";

// Builds a minimal active staff session. Only the organization and the actor id differ between
// callers, and the tests derive the queue and index keys from those two ids.
Session session_of(const Uuid& organization, const Uuid& staff) {
    Session s;
    s.contract_version = 1;
    // A fresh session id on every call; no test compares it.
    s.session_id = uuid_v4();
    s.organization.id = organization;
    s.actor.id = staff;
    s.actor.role = "staff";
    s.actor.status = "active";
    return s;
}

// A pending scan with fresh random device, branch and event ids, so records from separate calls
// differ even when n is the same; n only shapes the member reference, e.g. scan(7) gives "wbf-7".
Pending scan(int n) {
    Pending p;
    p.device = uuid_v4();
    p.branch = uuid_v4();
    p.event.event_id = uuid_v4();
    p.event.member_reference = "wbf-" + std::to_string(n);
    p.event.occurred_at = "2025-12-06T05:46:40.000Z";
    p.event.method = "fingerprint";
    p.event.outcome = "matched";
    return p;
}

class PendingQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own folder under the system temporary directory, named by a fresh
        // UUID, so tests never share record files.
        folder = std::filesystem::temp_directory_path() / ("bv-pending-" + uuid_v4().to_string());
        // The folder must be prepared before a StorageLock is built over it; a failed ASSERT here
        // ends the test before any body runs.
        auto prepared = prepare_protected_folder(folder);
        ASSERT_TRUE(prepared) << prepared.error();
        storage = std::make_unique<StorageLock>(ProtectedFolder{*prepared, {}});
    }
    // Runs after every test, failed ones included, and deletes the folder with every record in it.
    void TearDown() override { std::filesystem::remove_all(folder); }

    // The raw bytes of a record's file; none when it does not exist.
    std::optional<std::string> file_of(const std::string& key) {
        // Reads the sealed file straight from disk, bypassing the lock and the credentials. Tests
        // compare these bytes before and after an operation: equal bytes mean the record was not
        // rewritten.
        std::ifstream in(protected_record_path(folder, key), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Opens a record through the storage lock and the credentials. A failed load is flagged
    // without stopping the test. A record that does not exist comes back as a success holding
    // nullopt, and that inner nullopt is what this returns.
    std::optional<std::string> text_of(const std::string& key) {
        // The lock is held only for this one load and is released when held goes out of scope.
        auto held = lock_storage(*storage);
        auto text = load_protected_text(*held, credentials, key);
        EXPECT_TRUE(text);
        return text ? *text : std::nullopt;
    }

    // Seals and stores plain text through the same protected path the code under test uses. Tests
    // use it to plant index or queue records directly.
    void put_text(const std::string& key, const std::string& text) {
        auto held = lock_storage(*storage);
        ASSERT_TRUE(save_protected_text(*held, credentials, key, text));
    }

    // The organization's staff index as a list. An absent index reads as empty. An unparsable one
    // fails the expectation and also returns empty.
    std::vector<Uuid> index() {
        auto text = text_of(pending_staff_index_key(org));
        if (!text)
            return {};
        auto ids = read_pending_staff_index_text(*text);
        EXPECT_TRUE(ids);
        return ids ? *ids : std::vector<Uuid>{};
    }

    void put_index(const std::vector<Uuid>& ids) {
        put_text(pending_staff_index_key(org), write_pending_staff_index_text(ids));
    }

    std::filesystem::path folder;
    std::unique_ptr<StorageLock> storage;
    test::FakeCredentialStore credentials;
    // Fresh for each test; IndexLimit reassigns org and me on every case, so each case writes to a
    // new index key.
    Uuid org = uuid_v4();
    Session me = session_of(org, uuid_v4());
};

// Loading a queue that does not exist succeeds, returns an empty list and creates no file. Saving
// an empty queue still writes "[]" and lists the account in the index.
TEST_F(PendingQueueTest, AbsentQueueIsEmptyAndAnEmptyQueueIsStored) {
    auto loaded = load_pending_attendance(*storage, credentials, me);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->empty());
    EXPECT_FALSE(file_of(pending_queue_key(org, me.actor.id)));

    ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, me.actor.id, {}));
    EXPECT_EQ(text_of(pending_queue_key(org, me.actor.id)), "[]");
    EXPECT_EQ(index(), std::vector<Uuid>{me.actor.id});
}

// A queue of 501 scans is saved and loaded back intact and in order.
TEST_F(PendingQueueTest, QueueRoundTripHasNoSizeLimit) {
    std::vector<Pending> queue;
    for (int i = 0; i < 501; ++i)
        queue.push_back(scan(i));
    auto saved = save_pending_attendance(*storage, credentials, me, me.actor.id, queue);
    ASSERT_TRUE(saved) << saved.error();
    auto loaded = load_pending_attendance(*storage, credentials, me);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, queue);

    // Another account's queue is written under its own key; the caller's stays as it was.
    const Uuid other = uuid_v4();
    const std::vector<Pending> other_queue = {scan(9)};
    // A session may save a queue for a different account of its organization. The record key comes
    // from the target staff id, not from the session's actor.
    ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, other, other_queue));
    EXPECT_EQ(*load_pending_attendance(*storage, credentials, me), queue);
    // Loading through a session for other returns its queue, so the load key follows the session's
    // actor id.
    EXPECT_EQ(*load_pending_attendance(*storage, credentials, session_of(org, other)), other_queue);
}

TEST_F(PendingQueueTest, IndexKeepsFirstAddedOrderWithoutRepeats) {
    const Uuid a = uuid_v4(), b = uuid_v4(), c = uuid_v4();
    // Five saves for a, b, a, c and b must leave the index as a, b, c: each account appears once,
    // at the place of its first save.
    for (const Uuid& staff : {a, b, a, c, b})
        ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, staff,
                                            std::vector<Pending>{scan(1)}));
    EXPECT_EQ(index(), (std::vector<Uuid>{a, b, c}));

    // An indexed account's save leaves the index file as it was (a rewrite would change its
    // bytes: every seal has a fresh nonce).
    const auto before = file_of(pending_staff_index_key(org));
    ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, b, {}));
    EXPECT_EQ(file_of(pending_staff_index_key(org)), before);
}

// The boundary table: with 999 accounts listed, a newcomer becomes entry 1000 and saves. With 1000
// or 1001 listed, it is refused. The 1001 case covers an index already over the cap, planted
// directly.
TEST_F(PendingQueueTest, IndexLimit) {
    struct Case {
        std::size_t indexed;
        bool new_account_saved;
    };
    for (const Case c : {Case{999, true}, Case{1000, false}, Case{1001, false}}) {
        SCOPED_TRACE(c.indexed);
        // A fresh organization gives each case a new index instead of growing the previous case's
        // one.
        org = uuid_v4();
        me = session_of(org, uuid_v4());
        std::vector<Uuid> ids;
        for (std::size_t i = 0; i < c.indexed; ++i)
            ids.push_back(uuid_v4());
        // Planted through put_index, so the save's limit check never runs while the list is built.
        put_index(ids);

        const Uuid newcomer = uuid_v4();
        auto saved = save_pending_attendance(*storage, credentials, me, newcomer,
                                             std::vector<Pending>{scan(1)});
        // On refusal no queue file may exist, so the limit is checked before the queue is written.
        const auto queue_file = file_of(pending_queue_key(org, newcomer));
        if (c.new_account_saved) {
            ASSERT_TRUE(saved) << saved.error();
            ids.push_back(newcomer);
            EXPECT_TRUE(queue_file);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), kIndexFull);
            EXPECT_FALSE(queue_file);
        }
        // Success appends the newcomer at the end; refusal leaves the index exactly as planted.
        EXPECT_EQ(index(), ids);

        // Accounts already listed still save, the first and the last alike.
        for (const Uuid& listed : {ids.front(), ids.back()}) {
            auto again = save_pending_attendance(*storage, credentials, me, listed,
                                                 std::vector<Pending>{scan(2)});
            EXPECT_TRUE(again) << again.error();
        }
        EXPECT_EQ(index(), ids);
    }
}

TEST_F(PendingQueueTest, DamagedIndexStopsTheSave) {
    // A JSON object where a list of ids is expected.
    put_text(pending_staff_index_key(org), R"({"not":"a list"})");
    auto saved = save_pending_attendance(*storage, credentials, me, me.actor.id,
                                         std::vector<Pending>{scan(1)});
    ASSERT_FALSE(saved);
    // The save fails with the protected-decode error sentence, and no queue file is written, so
    // the index is read before the queue is stored.
    EXPECT_EQ(saved.error(), map_protected_decode_error("any"));
    EXPECT_FALSE(file_of(pending_queue_key(org, me.actor.id)));
}

TEST_F(PendingQueueTest, PoisonedLockIsBusy) {
    // After poison(), all three entry points report the busy sentence.
    storage->poison();
    const std::string busy = "Protected storage is busy.";
    auto loaded = load_pending_attendance(*storage, credentials, me);
    auto saved = save_pending_attendance(*storage, credentials, me, me.actor.id, {});
    auto registered = register_pending_staff(*storage, credentials, me);
    // Mapping success to "ok" makes an unexpected success show up as a readable mismatch.
    EXPECT_EQ(loaded ? "ok" : loaded.error(), busy);
    EXPECT_EQ(saved ? "ok" : saved.error(), busy);
    EXPECT_EQ(registered ? "ok" : registered.error(), busy);
}

TEST_F(PendingQueueTest, RegisterIndexesANonEmptyQueueWithoutRewritingIt) {
    const std::string queue_key = pending_queue_key(org, me.actor.id);

    // No queue: nothing is written at all.
    auto none = register_pending_staff(*storage, credentials, me);
    ASSERT_TRUE(none) << none.error();
    // With no queue record, registration succeeds, returns an empty list and writes neither
    // record.
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(file_of(queue_key));
    EXPECT_FALSE(file_of(pending_staff_index_key(org)));

    // A queue saved before the index existed (an older installation): the account is added,
    // the queue file is left byte for byte.
    const std::vector<Pending> queue = {scan(1), scan(2)};
    // Planted without an index entry.
    put_text(queue_key, records::write_pending_queue_text(queue));
    const auto queue_file = file_of(queue_key);
    const Uuid earlier = uuid_v4();
    put_index({earlier});
    auto listed = register_pending_staff(*storage, credentials, me);
    ASSERT_TRUE(listed) << listed.error();
    // Registration returns the queue it read.
    EXPECT_EQ(*listed, queue);
    EXPECT_EQ(file_of(queue_key), queue_file);
    // The existing entry stays first and the caller is appended after it.
    EXPECT_EQ(index(), (std::vector<Uuid>{earlier, me.actor.id}));

    // Already listed: neither record is written.
    const auto index_file = file_of(pending_staff_index_key(org));
    ASSERT_TRUE(register_pending_staff(*storage, credentials, me));
    EXPECT_EQ(file_of(pending_staff_index_key(org)), index_file);
    EXPECT_EQ(file_of(queue_key), queue_file);
}

TEST_F(PendingQueueTest, RegisterRefusedWhenTheIndexIsFull) {
    // Exactly kPendingStaffMax entries, so the index is full.
    std::vector<Uuid> ids(kPendingStaffMax);
    for (Uuid& i : ids)
        i = uuid_v4();
    put_index(ids);
    put_text(pending_queue_key(org, me.actor.id),
             records::write_pending_queue_text(std::vector<Pending>{scan(1)}));
    auto listed = register_pending_staff(*storage, credentials, me);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kIndexFull);
    // The refused registration leaves the index unchanged.
    EXPECT_EQ(index(), ids);

    // An empty queue needs no place in the index, so it lists without one.
    const Session empty = session_of(org, uuid_v4());
    // This session has no queue record, so it succeeds even though the index is full.
    EXPECT_TRUE(register_pending_staff(*storage, credentials, empty));
}

// A listing command registers the caller while a reader command of the same account appends
// scans (load, append, save, as a capture does). Every append must survive: registering never
// writes back the copy of the queue it read.
TEST_F(PendingQueueTest, AppendsSurviveConcurrentRegistration) {
    std::vector<Pending> expected = {scan(0)};
    ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, me.actor.id, expected));
    constexpr int kAppends = 40;
    // Counts the lister's calls; the check after the loop proves registration really overlapped
    // the appends.
    std::atomic<int> registrations{0};
    // Stopped and joined however this test ends, a failed assertion below included.
    std::jthread lister([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Each call reads the queue. If it ever wrote that copy back, it could overwrite a
            // save made in between, and an append would vanish.
            auto listed = register_pending_staff(*storage, credentials, me);
            EXPECT_TRUE(listed);
            ++registrations;
        }
    });
    for (int i = 1; i <= kAppends; ++i) {
        // Load, append and save are separate calls, but only this thread writes the queue. A lost
        // entry could therefore come only from the lister.
        auto queue = load_pending_attendance(*storage, credentials, me);
        ASSERT_TRUE(queue);
        queue->push_back(scan(i));
        // Copies the appended record rather than calling scan again, since every scan call makes
        // new ids.
        expected.push_back(queue->back());
        ASSERT_TRUE(save_pending_attendance(*storage, credentials, me, me.actor.id, *queue));
        // Gives the lister a chance to run between appends.
        std::this_thread::yield();
    }
    // Stop and join before the final load, so no registration runs during the last comparison.
    lister.request_stop();
    lister.join();
    EXPECT_GT(registrations.load(), 0);
    // All 41 scans, the first saved one plus 40 appends, in order.
    EXPECT_EQ(*load_pending_attendance(*storage, credentials, me), expected);
}

}  // namespace
}  // namespace bv::core
