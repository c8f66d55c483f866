// The two commands that settle queued attendance scans: the owner's reconciliation of one scan
// with the workspace, and the retry of the caller's own queue.
//
// Promises:
// - Both run under the reader slot with the workspace generation kept from their start; they
//   read a queue, change it in memory and save it back, which is safe only because every
//   command that changes a queue holds that slot and the listing commands never rewrite one.
// - A scan leaves a queue only after the workspace's receipt for it was checked and, after that
//   receipt, the session was confirmed unchanged and the generation found unmoved. A failure
//   anywhere after the workspace answered keeps the scan queued (the workspace deduplicates a
//   resend).
// - A removal removes every queued entry with the scan's event id and keeps the others' order.
// - Reconciliation sends the reason without its surrounding white space; "pending" counts the
//   queue of the account that captured the scan.
// - Retry walks the caller's queue in order: scans the event rules refuse are left queued
//   without upload; each confirmed scan is saved off the queue before the next is tried; the
//   first failed upload ends the run as a normal answer with the counts so far.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "core/runtime.hpp"
#include "core/window.hpp"
#include "records/attendance.hpp"
#include "records/session.hpp"
#include "util/clock.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

// Bounds of the owner's reconciliation reason, in code points: the shortest counted after the
// surrounding white space is removed, the longest on the text as given.
inline constexpr std::size_t kReconcileReasonMin = 12;
inline constexpr std::size_t kReconcileReasonMax = 1'000;

inline constexpr std::string_view kReconcileReasonSentence =
    "Explain how you checked or corrected this scan, using 12 to 1,000 characters.";
inline constexpr std::string_view kNoLongerPendingSentence =
    "This scan is no longer pending. Refresh the list.";
inline constexpr std::string_view kArchiveReceiptUnreadableSentence =
    "The reconciliation receipt could not be verified. The scan was retained.";

// The reason as it is sent (white space removed from both ends), or the reason sentence. Refused
// anywhere in the text: every code point below U+0020 except tab and line feed, and U+007F to
// U+009F.
std::expected<std::string, std::string> check_reconcile_reason(std::string_view reason);

// Removes every scan whose event has `event_id`; the others keep their order.
void remove_queued_event(std::vector<records::Pending>& queue, const Uuid& event_id);

// What one queued-scan upload needs: the caller's window, the shared state, the session the
// command captured (for "attendance:write") and the generation it kept.
struct ScanUploadContext {
    core::Desktop& desktop;
    core::Window& window;
    const records::Session& session;
    std::uint64_t workspace_generation;
    const Clock& clock;
};

struct ScanUploadStop {
    enum class Kind {
        // The upload itself failed (nothing verified came back): the scan and every later one
        // stay queued, and the caller ends its run with a normal answer.
        upload_failed,
        // A re-check or the save failed: the command ends with the sentence. The scan stays in
        // the saved queue even when the workspace already answered for it.
        rejected,
    };
    Kind kind;
    std::string sentence;
};

// The upload step of one queued scan, shared by every command that uploads from a queue: the
// session confirmed unchanged, the generation, the signed upload with its receipt check, the
// session and the generation again, then the scan removed from `queue` and the queue saved as
// the signed-in account's. `queue` changes only when the save succeeded. Returns the checked
// receipt, recorded or denied.
std::expected<records::ScannerReceipt, ScanUploadStop> upload_queued_scan(
    const ScanUploadContext& context, std::vector<records::Pending>& queue,
    const records::Pending& scan);

// The summary of a complete retry run; none when every upload was recorded and nothing was
// retained.
std::optional<std::string> retry_summary(std::int64_t recorded, std::int64_t denied,
                                         std::int64_t retained);

std::expected<Runner, std::string> prepare_archive_attendance(const Arguments& args);
std::expected<Runner, std::string> prepare_retry_attendance(const Arguments& args);

}  // namespace bv::commands
