/*
 * Answers the two commands a workspace page starts with: a status summary and one page of waiting
 * scans. Both check the session for attendance write, fetch the credential store and register the
 * caller's pending queue before reading anything else. Both answer JSON written through
 * records::write_json_value. Status adds the selected reader's view, filling a missing label from
 * the workspace in memory only, and lists saved readers to an owner. The pending page walks
 * accounts in order, loading each other account's queue under its own storage-lock hold, and
 * counts only scans in the caller's branches.
 */
#include "commands/status_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/pending_queue.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "identity.hpp"
#include "readers/reader_profiles.hpp"
#include "records/json_rules.hpp"

namespace bv::commands {
namespace {

using json = nlohmann::json;
using records::Pending;
using records::ReaderProfile;
using records::ReaderProfiles;
using records::Session;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kCredentialsUnavailable =
    "The operating-system credential store is unavailable.";

// Both commands call this before any protected read, so a desktop without a credential store fails
// with the fixed sentence and loads nothing.
std::expected<core::CredentialStore*, std::string> credentials_of(const core::Desktop& desktop) {
    if (!desktop.credentials)
        return Failure(std::string(kCredentialsUnavailable));
    return desktop.credentials.get();
}

// Branch access is reduced to a yes or no and the access error text is dropped, because callers
// only use it to filter.
bool in_branches(const Session& session, const Uuid& branch) {
    return core::require_branch_access(session, branch).has_value();
}

bool string_member_equals(const json& value, std::string_view name, std::string_view expected) {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The workspace's name for the selected reader, put into the loaded profiles (never saved).
// Whatever goes wrong leaves the profiles as they were: the label is a courtesy of this answer.
void fill_missing_label(const core::Desktop& desktop, const core::SessionCheck& caller,
                        ReaderProfiles& profiles, const ReaderProfile& selected) {
    // Returns at once for a device that already has a label, so the workspace is asked only when
    // one is missing.
    const Uuid& device = records::profile_device_id(selected);
    if (profiles.labels.contains(device))
        return;
    core::WorkspaceRequest request;
    request.client = desktop.http_client;
    request.method = "GET";
    request.path = core::scanner_attendance_access_path(device);
    request.cookie = caller.cookie;
    const auto answer = core::send_workspace_request(std::move(request));
    // Only who the reader is matters here; its "state" and "mode" are the scan's business.
    if (!answer || !answer->is_object() ||
        !string_member_equals(*answer, "id", device.to_string()) ||
        !string_member_equals(*answer, "branchId",
                              records::profile_branch_id(selected).to_string()))
        return;
    const auto label = answer->find("label");
    if (label == answer->end() || !label->is_string())
        return;
    // A refused name leaves the profiles untouched.
    (void)readers::register_reader_profile(profiles, selected,
                                           label->get_ref<const std::string&>());
}

// The eight names are fixed and all set to true. Nothing here depends on the session or the
// reader.
json desktop_features() {
    json features = json::object();
    for (const char* name :
         {"scanReconciliation", "pendingReviewPages", "protectedDataSurvivesUninstall",
          "multiReaderConfiguration", "hikvisionIsapi", "secugenFdx", "enrollmentRemoval",
          "readerDetection"})
        features[name] = true;
    return features;
}

// ---------------------------------------------------------------------------------------------
// The pending list.

// One queue or the index, loaded under its own hold of the storage lock; none when absent.
template <typename Decode>
auto load_under_lock(core::Desktop& desktop, core::CredentialStore& credentials,
                     const std::string& record_key, Decode decode) {
    // Loaded is named from the load call in an unevaluated context. A failed lock therefore
    // returns the same type, carrying the lock error, without any load running.
    auto held = core::lock_storage(desktop.protected_folder);
    using Loaded = decltype(core::load_protected_record(*held, credentials, record_key, decode));
    if (!held)
        return Loaded(Failure(std::move(held.error())));
    return core::load_protected_record(*held, credentials, record_key, decode);
}

// needsReview is true exactly when the event fails validation at the current clock instant. The
// member reference is filled only for the owner view and is null otherwise.
json pending_item(const Pending& scan, const Uuid& captured_by, bool owner, const Clock& clock) {
    const records::AttendanceEvent& event = scan.event;
    json item = json::object();
    item["action"] = std::string(records::to_text(event.action));
    item["branchId"] = scan.branch.to_string();
    item["capturedBy"] = captured_by.to_string();
    item["eventId"] = event.event_id.to_string();
    item["needsReview"] =
        !core::validate_attendance_event(event, core::now_instant(clock)).has_value();
    item["occurredAt"] = event.occurred_at;
    item["reference"] = owner ? json(event.member_reference) : json(nullptr);
    item["subjectType"] = std::string(records::to_text(event.subject_type));
    return item;
}

CommandResult pending_attendance(Frame& frame, std::uint32_t offset) {
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;
    auto caller = core::check_workspace_session(*frame.window, desktop.http_client,
                                                core::kAttendanceWrite, clock);
    if (!caller)
        return Failure(std::move(caller.error()));
    const Session& session = caller->session;
    // The owner view goes by the role alone; the session check above already asked for
    // "attendance:write".
    const bool owner = session.actor.role == "owner";

    auto credentials = credentials_of(desktop);
    if (!credentials)
        return Failure(std::move(credentials.error()));
    // Registration also yields the caller's own queue, which the loop below reuses instead of
    // reading it again.
    auto own_queue = core::register_pending_staff(desktop.protected_folder, **credentials, session);
    if (!own_queue)
        return Failure(std::move(own_queue.error()));

    // A non-owner sees only their own account. For an owner, a present index replaces this list,
    // so the caller's queue is read only if the index lists the caller. An absent index keeps the
    // caller alone.
    std::vector<Uuid> accounts{session.actor.id};
    if (owner) {
        auto index = load_under_lock(desktop, **credentials,
                                     core::pending_staff_index_key(session.organization.id),
                                     core::read_pending_staff_index_text);
        if (!index)
            return Failure(std::move(index.error()));
        if (*index)
            accounts = std::move(**index);
    }

    // The offset is checked only after registration and the index load, so an out-of-range offset
    // still registers the caller before failing.
    if (offset > kPendingOffsetMax)
        return Failure(std::string(kRefreshPendingSentence));

    // skipped counts the visible scans passed over across all queues. With offset 100, the first
    // 100 visible scans are skipped, the next 100 become items, and the 201st visible scan sets
    // nextOffset to 200 and stops both loops. If only 150 visible scans exist, the page holds 50
    // and nextOffset stays null.
    std::uint64_t skipped = 0;
    json items = json::array();
    json next_offset = nullptr;
    for (const Uuid& account : accounts) {
        std::vector<Pending> loaded;
        // queue points at the caller's registered queue unless another account's queue was loaded
        // into loaded, which outlives the inner loop.
        const std::vector<Pending>* queue = &*own_queue;
        // The caller's own queue was read while registering; each queue is read once per page.
        if (account != session.actor.id) {
            auto other = load_under_lock(desktop, **credentials,
                                         core::pending_queue_key(session.organization.id, account),
                                         records::read_pending_queue_text);
            if (!other)
                return Failure(std::move(other.error()));
            // An account whose queue record is absent contributes nothing.
            loaded = std::move(*other).value_or(std::vector<Pending>());
            queue = &loaded;
        }
        for (const Pending& scan : *queue) {
            // Scans of branches the caller may not see are neither listed nor counted.
            if (!in_branches(session, scan.branch))
                continue;
            if (skipped < offset) {
                ++skipped;
                continue;
            }
            if (items.size() == kPendingPageSize) {
                next_offset = std::uint64_t{offset} + kPendingPageSize;
                break;
            }
            items.push_back(pending_item(scan, account, owner, clock));
        }
        if (!next_offset.is_null())
            break;
    }

    json page = json::object();
    page["items"] = std::move(items);
    page["nextOffset"] = std::move(next_offset);
    return records::write_json_value(page);
}

}  // namespace

// Status fails on the session, the credential store, registration or the profile load, in that
// order. A failed label lookup never fails it.
CommandResult status(Frame& frame) {
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;
    auto caller = core::check_workspace_session(*frame.window, desktop.http_client,
                                                core::kAttendanceWrite, clock);
    if (!caller)
        return Failure(std::move(caller.error()));
    const Session& session = caller->session;

    auto credentials = credentials_of(desktop);
    if (!credentials)
        return Failure(std::move(credentials.error()));
    // Registers a caller with waiting scans in the index without writing the queue back.
    auto queue = core::register_pending_staff(desktop.protected_folder, **credentials, session);
    if (!queue)
        return Failure(std::move(queue.error()));

    auto profiles = readers::load_reader_profiles(desktop, session);
    if (!profiles)
        return Failure(std::move(profiles.error()));

    json reader = nullptr;
    // A selected reader in a branch the caller cannot see is reported as null, not as an error.
    if (auto selected = readers::selected_reader_profile(*profiles);
        selected && in_branches(session, records::profile_branch_id(*selected))) {
        fill_missing_label(desktop, *caller, *profiles, *selected);
        reader = readers::reader_profile_view(*profiles, *selected);
    }

    json saved = json::array();
    // The owner check's result is used only as a yes or no and its error is not reported. A
    // non-owner simply gets an empty list, and for owners the list is still filtered by branch.
    if (core::require_reader_owner(session, core::now_instant(clock))) {
        for (const ReaderProfile& profile : profiles->readers) {
            if (in_branches(session, records::profile_branch_id(profile)))
                saved.push_back(readers::reader_profile_view(*profiles, profile));
        }
    }

    json answer = json::object();
    answer["attendanceOnly"] = true;
    answer["features"] = desktop_features();
    answer["loginMethod"] = "email";
    // The count is the caller's own queue only, even for an owner, and includes scans of every
    // branch.
    answer["pending"] = queue->size();
    answer["platform"] = "windows";
    answer["reader"] = std::move(reader);
    answer["readers"] = std::move(saved);
    answer["version"] = std::string(identity::kVersion);
    return records::write_json_value(answer);
}

// A missing offset means 0. Its upper bound is checked only when the runner runs, after
// registration.
std::expected<Runner, std::string> prepare_pending_attendance(const Arguments& args) {
    auto offset = args.optional("offset", &records::read_u32_value);
    if (!offset)
        return Failure(std::move(offset.error()));
    return Runner(
        [offset = offset->value_or(0)](Frame& frame) { return pending_attendance(frame, offset); });
}

}  // namespace bv::commands
