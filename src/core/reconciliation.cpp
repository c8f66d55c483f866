#include "core/reconciliation.hpp"

#include "core/scanner.hpp"
#include "util/rfc3339.hpp"

namespace bv::core {
namespace {

constexpr std::string_view kUnverified = "The reconciliation receipt could not be verified.";
constexpr std::string_view kMismatch =
    "The reconciliation receipt did not match this captured scan. The scan was retained.";

// How far the archive time may lie ahead of this computer's clock (clock skew).
constexpr std::int64_t kArchiveFutureSeconds = 120;

std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace

std::expected<void, std::string> verify_reconciliation_receipt(
    const records::ArchiveReceipt& receipt, const Uuid& organization_id, const Uuid& device_id,
    const Uuid& branch_id, const records::AttendanceEvent& event, const Clock& clock) {
    const auto archived_at = parse_rfc3339(receipt.archived_at);
    if (!archived_at)
        return fail(kUnverified);

    if (!receipt.archived || receipt.org_id != organization_id || receipt.device_id != device_id ||
        receipt.branch_id != branch_id || receipt.event_id != event.event_id)
        return fail(kMismatch);
    auto hash = attendance_event_hash(event);
    if (!hash)
        return std::unexpected(std::move(hash.error()));
    // Exact text: the workspace must name the hash in lower case, as it is computed here.
    if (receipt.event_hash != *hash)
        return fail(kMismatch);

    const Instant now = instant_from_unix_millis(clock.unix_millis());
    const Instant latest{now.seconds + kArchiveFutureSeconds, now.nanos};
    if (*archived_at > latest)
        return fail(kMismatch);
    return {};
}

}  // namespace bv::core
