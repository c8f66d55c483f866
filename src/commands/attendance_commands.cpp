/*
 * Implements reconciliation of one queued attendance scan and the retry of the caller's own queue.
 * The prepare functions read and check the arguments up front and return a Runner that later runs
 * against a Frame. Reconciliation checks the session, roles, reason and branch, then posts the
 * scan to the workspace. It verifies the receipt and reconfirms the caller before it removes the
 * scan and saves the queue. Retry walks a snapshot of the caller's queue and hands each scan to
 * `upload_queued_scan`, which saves the shortened queue after each confirmed upload.
 */
#include "commands/attendance_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/pending_queue.hpp"
#include "core/reconciliation.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "records/json_rules.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace bv::commands {
namespace {

using records::Pending;
using records::Session;
using Failure = std::unexpected<std::string>;
using Queue = std::vector<Pending>;

// Used to measure the reason after trimming, where the minimum applies.
std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for_each_code_point(text, [&](char32_t) { ++count; });
    return count;
}

// Refuses C0 controls other than tab and line feed, so carriage return is refused, and DEL plus
// the C1 range U+0080 to U+009F.
bool refused_in_reason(char32_t c) {
    return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F);
}

// The generation the frame kept for this reader command. The table gives both commands one, so
// its absence is a wiring fault; nothing is written then.
std::expected<std::uint64_t, std::string> kept_generation(const Frame& frame) {
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    return *frame.workspace_generation;
}

// The queue of any staff account of the session's organization; no record is an empty queue.
std::expected<Queue, std::string> load_account_queue(core::Desktop& desktop, const Session& session,
                                                     const Uuid& staff_id) {
    // The storage lock is taken before the protected record is read.
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return Failure(std::move(held.error()));
    auto loaded = core::load_protected_record(
        *held, *desktop.credentials, core::pending_queue_key(session.organization.id, staff_id),
        &records::read_pending_queue_text);
    if (!loaded)
        return Failure(std::move(loaded.error()));
    // A missing record becomes an empty queue, which then answers "no longer pending" rather than
    // failing.
    return loaded->value_or(Queue{});
}

// ---------------------------------------------------------------------------------------------
// Reconciliation.

struct ArchiveRequest {
    // Filled by `prepare_archive_attendance` from `eventId`, `capturedBy` and `reason`.
    // `captured_by` selects whose queue is searched.
    Uuid event_id;
    Uuid captured_by;
    std::string reason;
};

// The checks run in a fixed order before anything is sent: kept generation, session with
// organization write, reader owner, attendance-write staff permission, then the reason. A failure
// at any of them returns its sentence with the queue untouched.
CommandResult archive_attendance(Frame& frame, const ArchiveRequest& request) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;

    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kOrganizationWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;
    if (auto owner = core::require_reader_owner(session, core::now_instant(clock)); !owner)
        return Failure(std::move(owner.error()));
    if (auto staff = core::require_staff_permission(session, core::kAttendanceWrite,
                                                    core::now_instant(clock));
        !staff)
        return Failure(std::move(staff.error()));
    // The reason is checked only after the permission checks, and the trimmed copy is what goes
    // into the request body.
    auto reason = check_reconcile_reason(request.reason);
    if (!reason)
        return Failure(std::move(reason.error()));

    // Searches the queue of the account that captured the scan, which need not be the caller's
    // own.
    auto queue = load_account_queue(desktop, session, request.captured_by);
    if (!queue)
        return Failure(std::move(queue.error()));
    const auto found = std::find_if(queue->begin(), queue->end(), [&](const Pending& p) {
        return p.event.event_id == request.event_id;
    });
    if (found == queue->end())
        return Failure(std::string(kNoLongerPendingSentence));
    // A copy is taken because the queue is changed later and would invalidate `found`.
    const Pending scan = *found;
    // Branch access is checked against the scan's own branch, not one named by the caller.
    if (auto branch = core::require_branch_access(session, scan.branch); !branch)
        return Failure(std::move(branch.error()));
    // The event hash is computed locally, so a failure here stops before any network request.
    auto hash = core::attendance_event_hash(scan.event);
    if (!hash)
        return Failure(std::move(hash.error()));

    nlohmann::json body = nlohmann::json::object();
    body["branchId"] = scan.branch.to_string();
    body["deviceId"] = scan.device.to_string();
    body["event"] = records::attendance_event_to_value(scan.event);
    body["eventHash"] = *hash;
    body["reason"] = std::move(*reason);
    core::WorkspaceRequest post;
    post.client = desktop.http_client;
    post.method = "POST";
    post.path = std::string(core::kScannerReconcilePath);
    post.cookie = checked->cookie;
    post.body = std::move(body);
    auto answer = core::send_workspace_request(std::move(post));
    if (!answer)
        return Failure(std::move(answer.error()));

    // An answer that cannot be read as a receipt gets the fixed "retained" sentence, and the scan
    // stays queued.
    auto receipt = records::read_archive_receipt_value(*answer);
    if (!receipt)
        return Failure(std::string(kArchiveReceiptUnreadableSentence));
    // The receipt must match the session's organization and the scan's device, branch and event
    // before anything is removed.
    if (auto verified = core::verify_reconciliation_receipt(
            *receipt, session.organization.id, scan.device, scan.branch, scan.event, clock);
        !verified)
        return Failure(std::move(verified.error()));

    // The workspace has archived the scan; it still leaves the queue only for the same caller
    // in the same workspace.
    if (auto same = core::confirm_caller_unchanged(*frame.window, desktop, session,
                                                   core::kOrganizationWrite, *generation, clock);
        !same)
        return Failure(std::move(same.error()));

    // The removal happens in memory first. If the save then fails, the command fails and the
    // stored queue still holds the scan, even though the workspace archived it.
    remove_queued_event(*queue, request.event_id);
    if (auto saved = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                                   session, request.captured_by, *queue);
        !saved)
        return Failure(std::move(saved.error()));

    nlohmann::json result = nlohmann::json::object();
    result["archived"] = true;
    // Counts the captured-by account's queue after the removal: a queue of 3 reports 2.
    result["pending"] = queue->size();
    result["receipt"] = records::archive_receipt_to_value(*receipt);
    return records::write_json_value(result);
}

// ---------------------------------------------------------------------------------------------
// Retry.

std::string retry_result(std::int64_t recorded, std::int64_t denied, std::size_t pending,
                         const std::optional<std::string>& message) {
    // `message` is JSON null when there is no summary or failure sentence, and `pending` is the
    // queue size after the run.
    nlohmann::json result = nlohmann::json::object();
    result["denied"] = denied;
    result["message"] = message ? nlohmann::json(*message) : nlohmann::json(nullptr);
    result["pending"] = pending;
    result["recorded"] = recorded;
    return records::write_json_value(result);
}

CommandResult retry_attendance(Frame& frame) {
    auto generation = kept_generation(frame);
    if (!generation)
        return Failure(std::move(generation.error()));
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;

    // Uploads carry a bearer token; the cookie is only for the session checks.
    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kAttendanceWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;
    // Loads the caller's own queue for this session; it is not read by staff id.
    auto queue =
        core::load_pending_attendance(desktop.protected_folder, *desktop.credentials, session);
    if (!queue)
        return Failure(std::move(queue.error()));

    // Built once, so every upload rechecks against the same session and the generation kept at the
    // start.
    const ScanUploadContext context{desktop, *frame.window, session, *generation, clock};
    std::int64_t recorded = 0;
    std::int64_t denied = 0;
    std::int64_t retained = 0;
    // The loop walks a snapshot, because `upload_queued_scan` replaces `*queue` after each
    // successful save.
    const Queue scans = *queue;
    for (const Pending& scan : scans) {
        // Scans the rules refuse now (above all, older than the replay window) wait for the
        // owner's reconciliation; their times are never changed to pass.
        if (!core::validate_attendance_event(scan.event, core::now_instant(clock))) {
            ++retained;
            continue;
        }
        auto uploaded = upload_queued_scan(context, *queue, scan);
        if (!uploaded) {
            // A rejected step ends the command with its sentence. An upload failure instead ends
            // the run with a normal answer: the counts so far, a pending size that still includes
            // this scan and all later ones, and the failure sentence as the message.
            if (uploaded.error().kind == ScanUploadStop::Kind::rejected)
                return Failure(std::move(uploaded.error().sentence));
            return retry_result(recorded, denied, queue->size(), uploaded.error().sentence);
        }
        // Any checked receipt that is not `recorded` counts as denied.
        if (uploaded->status == records::ReceiptStatus::recorded)
            ++recorded;
        else
            ++denied;
    }
    // For example, recorded 4, denied 0 and retained 0 gives a null message.
    return retry_result(recorded, denied, queue->size(), retry_summary(recorded, denied, retained));
}

}  // namespace

// Checks run in order: valid UTF-8, then every code point against the refused set with the length
// counted on the untrimmed text (at most 1000), then at least 12 code points after trimming. "
// short one  " is 13 code points as given but 9 once trimmed, so it is refused.
std::expected<std::string, std::string> check_reconcile_reason(std::string_view reason) {
    const auto refuse = [] { return Failure(std::string(kReconcileReasonSentence)); };
    if (!is_valid_utf8(reason))
        return refuse();
    bool clean = true;
    std::size_t length = 0;
    for_each_code_point(reason, [&](char32_t c) {
        ++length;
        clean = clean && !refused_in_reason(c);
    });
    if (!clean || length > kReconcileReasonMax)
        return refuse();
    const std::string_view trimmed = records::trim_white_space(reason);
    if (count_code_points(trimmed) < kReconcileReasonMin)
        return refuse();
    return std::string(trimmed);
}

// `erase_if` removes every entry with the id, so duplicates go together, and the rest keep their
// order.
void remove_queued_event(std::vector<Pending>& queue, const Uuid& event_id) {
    std::erase_if(queue, [&](const Pending& p) { return p.event.event_id == event_id; });
}

std::expected<records::ScannerReceipt, ScanUploadStop> upload_queued_scan(
    const ScanUploadContext& context, std::vector<Pending>& queue, const Pending& scan) {
    // Wraps a sentence as a rejected stop, which the retry loop turns into a command failure.
    const auto reject = [](std::string sentence) {
        return std::unexpected(ScanUploadStop{ScanUploadStop::Kind::rejected, std::move(sentence)});
    };
    // The caller is still the one who started, in the same workspace, before and after the
    // workspace answers.
    const auto still_same_caller = [&] {
        return core::confirm_caller_unchanged(context.window, context.desktop, context.session,
                                              core::kAttendanceWrite, context.workspace_generation,
                                              context.clock);
    };

    // Checking before the upload keeps a changed caller from sending anything at all.
    if (auto before = still_same_caller(); !before)
        return reject(std::move(before.error()));
    auto receipt =
        core::submit_attendance_event(context.desktop.http_client, *context.desktop.credentials,
                                      context.session, scan, context.clock);
    // A failed submission is reported as `upload_failed`, and `queue` is left unchanged.
    if (!receipt)
        return std::unexpected(
            ScanUploadStop{ScanUploadStop::Kind::upload_failed, std::move(receipt.error())});
    // A change detected after the workspace answered rejects the step, and the scan stays in the
    // saved queue.
    if (auto after = still_same_caller(); !after)
        return reject(std::move(after.error()));

    // The shortened copy is saved first, so `queue` is replaced only once the save succeeded.
    Queue shortened = queue;
    remove_queued_event(shortened, scan.event.event_id);
    // The queue is saved as the signed-in actor's, matching the queue retry loaded.
    if (auto saved = core::save_pending_attendance(context.desktop.protected_folder,
                                                   *context.desktop.credentials, context.session,
                                                   context.session.actor.id, shortened);
        !saved)
        return reject(std::move(saved.error()));
    queue = std::move(shortened);
    return std::move(*receipt);
}

std::optional<std::string> retry_summary(std::int64_t recorded, std::int64_t denied,
                                         std::int64_t retained) {
    // Retained scans take precedence. Recorded 3, denied 1 and retained 2 reads "3 attendance
    // records confirmed; 1 declined. 2 older scans remain protected…".
    if (retained > 0) {
        return std::to_string(recorded) + " attendance records confirmed; " +
               std::to_string(denied) + " declined. " + std::to_string(retained) +
               " older scans remain protected for manual owner reconciliation. Their times were "
               "not changed.";
    }
    // Reached only when nothing was retained. The sentence then points at enrollment links and
    // access rules.
    if (denied > 0) {
        return std::to_string(recorded) + " attendance records confirmed; " +
               std::to_string(denied) +
               " scans were declined. Check enrollment links and access rules before scanning "
               "again.";
    }
    return std::nullopt;
}

// Reads the three keys in order and returns the first failure. The request is captured by value in
// the Runner, so the arguments need not outlive this call.
std::expected<Runner, std::string> prepare_archive_attendance(const Arguments& args) {
    auto event_id = args.required("eventId", &records::read_uuid_value);
    if (!event_id)
        return Failure(std::move(event_id.error()));
    auto captured_by = args.required("capturedBy", &records::read_uuid_value);
    if (!captured_by)
        return Failure(std::move(captured_by.error()));
    auto reason = args.required("reason", &records::read_text_value);
    if (!reason)
        return Failure(std::move(reason.error()));
    return Runner([request = ArchiveRequest{*event_id, *captured_by, std::move(*reason)}](
                      Frame& frame) { return archive_attendance(frame, request); });
}

// Retry takes no arguments, so any keys given are ignored.
std::expected<Runner, std::string> prepare_retry_attendance(const Arguments&) {
    return Runner(&retry_attendance);
}

}  // namespace bv::commands
