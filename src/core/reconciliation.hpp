// The check of the workspace's answer to a reconciliation: an owner settles one queued scan with
// the workspace, and the scan may leave the queue only when the receipt names exactly that scan
// (organization, reader, branch, event and the hash of its canonical text) and was archived no
// later than two minutes ahead of this computer's clock.
#pragma once

#include <expected>
#include <string>

#include "records/attendance.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::core {

// Succeeds when `receipt` confirms the archive of `event`, captured by `device_id` in
// `branch_id` for `organization_id`; else one user sentence.
std::expected<void, std::string> verify_reconciliation_receipt(
    const records::ArchiveReceipt& receipt, const Uuid& organization_id, const Uuid& device_id,
    const Uuid& branch_id, const records::AttendanceEvent& event,
    const Clock& clock = system_clock());

}  // namespace bv::core
