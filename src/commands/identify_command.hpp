// The fingerprint scan of the attendance page: one finger on the selected reader becomes one
// attendance event, stored before it is sent and removed only once the workspace has answered.
//
// Promises:
// - Runs under the reader slot with the workspace generation kept by the frame; it never reads
//   the generation again for itself.
// - Nothing is stored unless the session and the generation are confirmed after the match; a
//   queue that already holds `kPendingQueueMax` scans refuses the new one (after the finger).
// - A failed upload is a normal answer ("recorded" false, the sentence as "message", no
//   "receipt") and the scan stays queued. After a receipt the session and then the generation
//   are confirmed again before every entry with the event id leaves the queue; a failure there
//   keeps the scan queued.
// - The answer's keys are written in ascending order; "receipt" carries all seven members.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "core/pending_queue.hpp"

namespace bv::commands {

inline constexpr std::string_view kReaderNoLongerAvailableSentence =
    "This attendance reader is no longer available. Ask the gym owner to check its connection.";
inline constexpr std::string_view kMemberCheckOutSentence =
    "Member attendance records check-ins only.";
inline constexpr std::string_view kScanInterruptedSentence = "The scan was interrupted.";
inline constexpr std::string_view kQueueFullSentence =
    "Review pending attendance before recording more scans.";

std::expected<Runner, std::string> prepare_identify(const Arguments& args);

}  // namespace bv::commands
