/*
 * Tests verify_reconciliation_receipt, which checks an archive receipt against the organization,
 * reader, branch and scan it should confirm, reading the current time from a fake clock. A table
 * applies one change to an otherwise matching receipt and names the sentence it must produce. An
 * unreadable archive time gives "could not be verified" and is checked before any other field.
 * Every field mismatch, and an archive time more than two minutes ahead, gives "did not match". A
 * second test shows an event whose canonical text cannot be written fails as an invalid event.
 */
#include "core/reconciliation.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/scanner.hpp"
#include "peers/fake_clock.hpp"

namespace bv::core {
namespace {

using records::ArchiveReceipt;
using records::AttendanceEvent;

// Dereferences the parse unchecked; only fixed, well-formed literals are passed.
Uuid id(const char* text) {
    return *parse_uuid(text);
}

const Uuid kOrg = id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kDevice = id("0e5f1c2a-3b4d-4e6f-8a9b-0c1d2e3f4a5b");
const Uuid kBranch = id("1b4e28ba-2fa1-41d2-883f-0016d3cca427");

AttendanceEvent scan() {
    AttendanceEvent e;
    e.event_id = id("0f8fad5b-d9cb-469f-a165-70867728950e");
    e.member_reference = "wbf-00ab12";
    e.occurred_at = "2025-12-06T05:46:40.000Z";
    e.method = "fingerprint";
    e.outcome = "matched";
    return e;
}

// Agrees with kOrg, kDevice, kBranch and scan() in every field. The hash comes from
// attendance_event_hash of the same scan, so the unchanged receipt is the "ok" baseline.
ArchiveReceipt matching_receipt() {
    ArchiveReceipt r;
    r.archived = true;
    r.org_id = kOrg;
    r.device_id = kDevice;
    r.branch_id = kBranch;
    r.event_id = scan().event_id;
    r.event_hash = *attendance_event_hash(scan());
    r.archived_at = "2025-12-06T05:46:40.000Z";  // the fake clock's time
    // Set true; the first case leaves it alone and still passes.
    r.replayed = true;
    return r;
}

TEST(ReconciliationReceipt, EveryRequirement) {
    const std::string unverified = "The reconciliation receipt could not be verified.";
    const std::string mismatch =
        "The reconciliation receipt did not match this captured scan. The scan was retained.";
    struct Case {
        std::string name;
        void (*change)(ArchiveReceipt&);
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"matching, replayed not examined", [](ArchiveReceipt&) {}, "ok"},
        {"archive time not RFC 3339", [](ArchiveReceipt& r) { r.archived_at = "yesterday"; },
         unverified},
        {"time checked before everything",
         [](ArchiveReceipt& r) {
             // Two faults at once. The unverified sentence, not the mismatch one, shows the
             // archive time is read before the archived flag.
             r.archived = false;
             r.archived_at = "";
         },
         unverified},
        {"not archived", [](ArchiveReceipt& r) { r.archived = false; }, mismatch},
        {"other organization", [](ArchiveReceipt& r) { r.org_id = uuid_v4(); }, mismatch},
        {"other reader", [](ArchiveReceipt& r) { r.device_id = uuid_v4(); }, mismatch},
        {"other branch", [](ArchiveReceipt& r) { r.branch_id = uuid_v4(); }, mismatch},
        {"other event", [](ArchiveReceipt& r) { r.event_id = uuid_v4(); }, mismatch},
        {"hash in upper case",
         [](ArchiveReceipt& r) {
             // Upper-casing the hex digits turns a match into a mismatch: the hash comparison is
             // case-sensitive.
             for (char& c : r.event_hash)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         mismatch},
        {"hash of another text", [](ArchiveReceipt& r) { r.event_hash = std::string(64, '0'); },
         mismatch},
        {"two minutes ahead", [](ArchiveReceipt& r) { r.archived_at = "2025-12-06T05:48:40Z"; },
         "ok"},
        {"three minutes ahead", [](ArchiveReceipt& r) { r.archived_at = "2025-12-06T05:49:40Z"; },
         mismatch},
        {"ahead once the offset is applied",
         [](ArchiveReceipt& r) { r.archived_at = "2025-12-06T05:47:40-00:02"; }, mismatch},
        {"a year ago", [](ArchiveReceipt& r) { r.archived_at = "2024-12-06T05:46:40Z"; }, "ok"},
    };
    test::FakeClock clock;  // 2025-12-06T05:46:40.000Z
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh matching receipt, so changes never accumulate.
        ArchiveReceipt r = matching_receipt();
        c.change(r);
        auto result = verify_reconciliation_receipt(r, kOrg, kDevice, kBranch, scan(), clock);
        EXPECT_EQ(result ? "ok" : result.error(), c.expected);
    }
}

TEST(ReconciliationReceipt, EventThatCannotBeWrittenIsInvalid) {
    AttendanceEvent broken = scan();
    // A member reference the canonical writer refuses, so no hash can be computed. The failure is
    // the event sentence rather than a receipt one.
    broken.member_reference = "\xc0\x80";
    ArchiveReceipt r = matching_receipt();
    test::FakeClock clock;
    auto result = verify_reconciliation_receipt(r, kOrg, kDevice, kBranch, broken, clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid attendance event.");
}

}  // namespace
}  // namespace bv::core
