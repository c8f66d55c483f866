/*
 * Runs a fingerprint identification and records the matched subject's attendance. prepare_identify
 * reads the subject type and the action. identify then checks the session, resolves the selected
 * reader, and confirms with the workspace that the reader may still record attendance. It loads a
 * template store for profiles holding a SecugenSetup and runs the blocking match. The matched
 * event is appended to the pending queue and saved, then submitted; after a receipt it is removed
 * from the queue and saved again. The caller and workspace generation are checked against those
 * the command started under before each save.
 */
#include "commands/identify_command.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "commands/attendance_commands.hpp"
#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"
#include "core/task_runtime.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "readers/reader_operations.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/secugen_enrollment.hpp"
#include "records/attendance.hpp"
#include "records/json_rules.hpp"
#include "records/reader_profiles.hpp"
#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::commands {
namespace {

using json = nlohmann::json;
using records::Pending;
using records::Session;
using Failure = std::unexpected<std::string>;

struct IdentifyRequest {
    records::SubjectType subject_type;
    records::AttendanceAction action;
};

// False when the member is missing, is not a string, or differs byte for byte.
bool string_member_is(const json& value, std::string_view name, std::string_view expected) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The workspace still lets this reader record attendance: the same reader of the same branch,
// paired, and a hardware reader.
std::expected<void, std::string> check_attendance_access(const core::Desktop& desktop,
                                                         const core::SessionCheck& caller,
                                                         const records::ReaderProfile& profile) {
    const Uuid& device = records::profile_device_id(profile);
    core::WorkspaceRequest request;
    request.client = desktop.http_client;
    request.method = "GET";
    request.path = core::scanner_attendance_access_path(device);
    // The caller's session cookie goes with the access request.
    request.cookie = caller.cookie;
    auto answer = core::send_workspace_request(std::move(request));
    if (!answer)
        return Failure(std::move(answer.error()));
    // All four members must match. A non-object answer or any mismatch gives the same unavailable
    // sentence.
    if (!answer->is_object() || !string_member_is(*answer, "id", device.to_string()) ||
        !string_member_is(*answer, "branchId", records::profile_branch_id(profile).to_string()) ||
        !string_member_is(*answer, "state", "paired") ||
        !string_member_is(*answer, "mode", "hardware"))
        return Failure(std::string(kReaderNoLongerAvailableSentence));
    return {};
}

std::string identify_result(bool recorded, const std::optional<std::string>& message,
                            const std::optional<records::ScannerReceipt>& receipt,
                            std::size_t pending) {
    json result = json::object();
    result["message"] = message ? json(*message) : json(nullptr);
    // pending is the queue size after this event has been handled.
    result["pending"] = pending;
    if (receipt)
        result["receipt"] = records::scanner_receipt_to_value(*receipt);
    result["recorded"] = recorded;
    return records::write_json_value(result);
}

CommandResult identify(Frame& frame, const IdentifyRequest& request) {
    // The frame keeps a generation for this command; without one nothing may be stored.
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    const std::uint64_t generation = *frame.workspace_generation;
    const std::shared_ptr<core::Desktop>& shared = frame.services.desktop;
    core::Desktop& desktop = *shared;
    const Clock& clock = *frame.services.clock;

    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kAttendanceWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;

    auto profile = readers::resolve_selected_reader(desktop, session);
    if (!profile)
        return Failure(std::move(profile.error()));
    const Uuid device = records::profile_device_id(*profile);
    const Uuid branch = records::profile_branch_id(*profile);

    if (auto access = check_attendance_access(desktop, *checked, *profile); !access)
        return Failure(std::move(access.error()));

    std::optional<records::TemplateDatabase> store;
    // Only profiles of this variant need a template store; any other profile passes an empty
    // optional to the match.
    if (std::holds_alternative<records::SecugenSetup>(*profile)) {
        auto loaded = readers::load_template_database(desktop, session, device);
        if (!loaded)
            return Failure(std::move(loaded.error()));
        store = std::move(*loaded);
    }

    // Checked after the reader and its store, so their failures are told first.
    if (request.subject_type == records::SubjectType::member &&
        request.action == records::AttendanceAction::check_out)
        return Failure(std::string(kMemberCheckOutSentence));

    const readers::ReaderDrivers& drivers = frame.services.reader_drivers;
    // The match runs through run_blocking with the scan-interrupted sentence as its failure text.
    // store is moved into the match, so it is not used after this call.
    auto matched = core::run_blocking(
        [&] { return readers::identify_blocking(*profile, shared, std::move(store), drivers); },
        kScanInterruptedSentence);
    if (!matched)
        return Failure(std::move(matched.error()));

    Pending scan;
    scan.device = device;
    scan.branch = branch;
    // A fresh id for each scan lets remove_queued_event find this event again in the queue.
    scan.event.event_id = uuid_v4();
    scan.event.member_reference = std::move(matched->reference);
    scan.event.subject_type = request.subject_type;
    scan.event.action = request.action;
    // The time of the match, taken from the clock in milliseconds and written as RFC 3339 text.
    scan.event.occurred_at = format_rfc3339_millis(clock.unix_millis());
    scan.event.method = "fingerprint";
    scan.event.outcome = "matched";

    // The caller is still the one who started, in the same workspace.
    const auto still_same_caller = [&] {
        return core::confirm_caller_unchanged(*frame.window, desktop, session,
                                              core::kAttendanceWrite, generation, clock);
    };
    if (auto before = still_same_caller(); !before)
        return Failure(std::move(before.error()));

    auto queue =
        core::load_pending_attendance(desktop.protected_folder, *desktop.credentials, session);
    if (!queue)
        return Failure(std::move(queue.error()));
    // When the queue is at its maximum, nothing is added and the scan ends as a failure.
    if (queue->size() >= core::kPendingQueueMax)
        return Failure(std::string(kQueueFullSentence));
    queue->push_back(scan);
    // The event is saved before submission, so a failed submit leaves it in the saved queue.
    if (auto saved = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                                   session, session.actor.id, *queue);
        !saved)
        return Failure(std::move(saved.error()));

    auto receipt = core::submit_attendance_event(desktop.http_client, *desktop.credentials, session,
                                                 scan, clock);
    if (!receipt)
        return identify_result(false, std::move(receipt.error()), std::nullopt, queue->size());

    // Checked again after the network call. On a change the command fails, and the event stays in
    // the queue saved before the submit.
    if (auto after = still_same_caller(); !after)
        return Failure(std::move(after.error()));
    remove_queued_event(*queue, scan.event.event_id);
    if (auto saved = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                                   session, session.actor.id, *queue);
        !saved)
        return Failure(std::move(saved.error()));

    // Any receipt removes the event. A status other than recorded answers recorded false with
    // whatever denial_reason_message gives.
    const bool recorded = receipt->status == records::ReceiptStatus::recorded;
    return identify_result(recorded, core::denial_reason_message(*receipt), *receipt,
                           queue->size());
}

}  // namespace

std::expected<Runner, std::string> prepare_identify(const Arguments& args) {
    auto subject_type = args.required("subjectType", &records::read_subject_type_value);
    if (!subject_type)
        return Failure(std::move(subject_type.error()));
    // action is read after subjectType, so a call with both invalid reports the subject type
    // error.
    auto action = args.required("action", &records::read_attendance_action_value);
    if (!action)
        return Failure(std::move(action.error()));
    return Runner([request = IdentifyRequest{*subject_type, *action}](Frame& frame) {
        return identify(frame, request);
    });
}

}  // namespace bv::commands
