// The two read-mostly commands a workspace page opens with: `desktop_status` (what this desktop
// offers, which reader it uses, how many scans of the caller wait) and
// `desktop_pending_attendance` (one page of the scans still waiting for a workspace receipt).
//
// Promises:
// - Neither takes the reader slot or keeps the workspace generation; both may run beside a scan.
// - Both register a caller whose queue is not empty in the organization's pending-staff index,
//   under one hold of the storage lock, and never write a queue: a scan appended or removed by
//   another command in the meantime is never undone.
// - Status writes nothing else. A missing label of the selected reader is asked of the workspace
//   and shown in this answer only; that request failing in any way changes nothing but the label.
//   The saved readers are listed only to a caller who passes the owner check.
// - The pending list shows only scans of the caller's branches: the caller's own queue, or for
//   the role "owner" every indexed account's queue in index order, with the member reference.
//   Pages hold at most kPendingPageSize scans; each queue is read at most once and none after the
//   first visible scan past the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/dispatch.hpp"

namespace bv::commands {

inline constexpr std::size_t kPendingPageSize = 100;
inline constexpr std::uint32_t kPendingOffsetMax = 500'000;
inline constexpr std::string_view kRefreshPendingSentence = "Refresh the pending scan list.";

CommandResult status(Frame& frame);

std::expected<Runner, std::string> prepare_pending_attendance(const Arguments& args);

}  // namespace bv::commands
