/*
 * Runs one terminal poll, in a fixed order. It checks the session, the selected terminal and the
 * workspace's attendance access, then loads the stored sync record and picks a cursor. It fetches
 * one event page and confirms the caller has not changed. It then merges the page into the pending
 * queue and saves it before saving the advanced sync record, and finally uploads the page's queued
 * scans. The helpers below do the pure steps (access check, cursor choice, merge, sync advance,
 * summary) so that `poll_terminal` only sequences them and turns the first failure into the call's
 * answer.
 */
#include "commands/terminal_poll_command.hpp"

#include "commands/terminal_commands.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "commands/attendance_commands.hpp"
#include "core/pending_queue.hpp"
#include "core/runtime.hpp"
#include "core/scanner.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "readers/reader_profiles.hpp"
#include "readers/terminal.hpp"
#include "readers/terminal_sync.hpp"
#include "records/json_rules.hpp"

namespace bv::commands {
namespace {

using records::Pending;
using records::Session;
using records::TerminalCursor;
using records::TerminalSync;
using Failure = std::unexpected<std::string>;
using Queue = std::vector<Pending>;

// Hashes the id's raw bytes viewed as text, so two ids with equal bytes always share a bucket.
struct UuidHash {
    std::size_t operator()(const Uuid& id) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    }
};

// Each event id with the first queued entry that carries it: a page is walked once, whatever the
// length of the queue.
template <typename Value>
using ByEventId = std::unordered_map<Uuid, Value, UuidHash>;

// A member that is missing or not a string equals no text.
std::optional<std::string_view> string_member(const nlohmann::json& value, std::string_view name) {
    const auto it = value.find(name);
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Drops the sub-millisecond part: seconds 10 with nanos 999,999,999 gives 10,000 + 999 = 10,999.
std::int64_t to_unix_millis(Instant at) {
    return at.seconds * 1'000 + static_cast<std::int64_t>(at.nanos / 1'000'000);
}

// The normal answer of a poll, also used when an upload stops early; `pending` is the queue size
// after the uploads done so far.
std::string poll_result(std::int32_t recorded, std::int32_t denied, std::size_t pending, bool more,
                        const std::string& message) {
    nlohmann::json result = nlohmann::json::object();
    result["denied"] = denied;
    result["message"] = message;
    result["more"] = more;
    result["pending"] = pending;
    result["recorded"] = recorded;
    return records::write_json_value(result);
}

// An empty optional inside a success means no record is stored under `key`; the caller turns that
// into kNoSyncRecord.
std::expected<std::optional<TerminalSync>, std::string> load_sync(core::Desktop& desktop,
                                                                  const std::string& key) {
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return Failure(std::move(held.error()));
    return core::load_protected_record(*held, *desktop.credentials, key,
                                       &records::read_terminal_sync_text);
}

std::expected<void, std::string> save_sync(core::Desktop& desktop, const std::string& key,
                                           const TerminalSync& sync) {
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return Failure(std::move(held.error()));
    return core::save_protected_record(
        *held, *desktop.credentials, key, sync,
        [](const TerminalSync& s) -> std::expected<std::string, std::string> {
            return records::write_terminal_sync_text(s);
        });
}

// Each step that fails returns its sentence at once; nothing is written before the queue save.
CommandResult poll_terminal(Frame& frame) {
    // Without a workspace generation there is nothing to hold the call to, so it ends before any
    // request.
    if (!frame.workspace_generation)
        return Failure(std::string(core::kGenerationMovedSentence));
    const std::uint64_t generation = *frame.workspace_generation;
    core::Desktop& desktop = *frame.services.desktop;
    const Clock& clock = *frame.services.clock;

    auto checked = core::check_workspace_session(*frame.window, desktop.http_client,
                                                 core::kAttendanceWrite, clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    const Session& session = checked->session;

    auto profile = readers::resolve_selected_reader(desktop, session);
    if (!profile)
        return Failure(std::move(profile.error()));
    // The resolved profile is a variant; any reader kind other than a terminal ends the call.
    const auto* found_terminal = std::get_if<records::TerminalSetup>(&*profile);
    if (!found_terminal)
        return Failure(std::string(poll_sentence::kNotTerminal));
    const records::TerminalSetup& terminal = *found_terminal;

    core::WorkspaceRequest access;
    access.client = desktop.http_client;
    access.method = "GET";
    access.path = core::scanner_attendance_access_path(terminal.device_id);
    access.cookie = checked->cookie;
    auto answer = core::send_workspace_request(std::move(access));
    if (!answer)
        return Failure(std::move(answer.error()));
    if (auto allowed = check_terminal_attendance_access(*answer, terminal); !allowed)
        return Failure(std::move(allowed.error()));

    // The key joins organization and device, so each organization keeps its own position for the
    // same terminal.
    const std::string sync_key = terminal_sync_key(session.organization.id, terminal.device_id);
    auto loaded = load_sync(desktop, sync_key);
    if (!loaded)
        return Failure(std::move(loaded.error()));
    if (!*loaded)
        return Failure(std::string(poll_sentence::kNoSyncRecord));
    // Kept whole because the advanced record is built from it after the page is fetched.
    const TerminalSync sync = std::move(**loaded);

    auto cursor = choose_sync_cursor(sync, core::now_instant(clock));
    if (!cursor)
        return Failure(std::move(cursor.error()));

    // The guard checks the generation, then the deadline, at every wake-up of the wait.
    auto page =
        readers::fetch_acs_event_page(readers::make_terminal_guard(desktop, generation, clock),
                                      terminal, *cursor, frame.services.terminal_options);
    if (!page)
        return Failure(std::move(page.error()));

    // Checked again after the terminal wait, since the session or generation may have moved while
    // it ran; only then does anything get written.
    if (auto same = core::confirm_caller_unchanged(*frame.window, desktop, session,
                                                   core::kAttendanceWrite, generation, clock);
        !same)
        return Failure(std::move(same.error()));

    auto queue =
        core::load_pending_attendance(desktop.protected_folder, *desktop.credentials, session);
    if (!queue)
        return Failure(std::move(queue.error()));
    // On failure the loaded queue is untouched and nothing is saved.
    if (auto merged = merge_terminal_page(*queue, terminal, page->events); !merged)
        return Failure(std::move(merged.error()));
    if (auto saved = core::save_pending_attendance(desktop.protected_folder, *desktop.credentials,
                                                   session, session.actor.id, *queue);
        !saved)
        return Failure(std::move(saved.error()));

    // The queue already holds the page, so a failure from here on loses nothing: the next call
    // reads the same records again and finds them queued.
    const TerminalSync advanced = advance_terminal_sync(sync, *cursor, page->next);
    if (auto saved = save_sync(desktop, sync_key, advanced); !saved)
        return Failure(std::move(saved.error()));
    // A remaining cursor means the window has further pages, which the next call fetches.
    const bool more = advanced.cursor.has_value();

    const ScanUploadContext context{desktop, *frame.window, session, generation, clock};
    std::int32_t recorded = 0;
    std::int32_t denied = 0;
    std::int32_t retained = 0;
    // The queue only loses entries from here on, all of one uploaded id at a time.
    ByEventId<Pending> queued;
    queued.reserve(queue->size());
    for (const Pending& p : *queue)
        queued.try_emplace(p.event.event_id, p);
    for (const records::AttendanceEvent& event : page->events) {
        const auto entry = queued.find(event.event_id);
        if (entry == queued.end())
            continue;
        // Taken by value so the scan stays intact while `upload_queued_scan` works on the queue.
        const Pending scan = entry->second;
        // Scans the rules refuse (above all, older than the replay window) stay queued for the
        // owner's review; their times are never changed to pass.
        if (!core::validate_attendance_event(scan.event, core::now_instant(clock))) {
            ++retained;
            continue;
        }
        auto uploaded = upload_queued_scan(context, *queue, scan);
        // A rejected upload fails the whole call; any other stop is a normal answer with the
        // counts so far.
        if (!uploaded) {
            if (uploaded.error().kind == ScanUploadStop::Kind::rejected)
                return Failure(std::move(uploaded.error().sentence));
            return poll_result(recorded, denied, queue->size(), more, uploaded.error().sentence);
        }
        // Erased so an id that appears twice in the page is uploaded only once; the second copy
        // finds no entry and is skipped.
        queued.erase(entry);
        if (uploaded->status == records::ReceiptStatus::denied)
            ++denied;
        else
            ++recorded;
    }
    return poll_result(recorded, denied, queue->size(), more,
                       terminal_poll_summary(recorded, denied, page->skipped, retained));
}

}  // namespace

// Each member is compared as an optional, so a missing or non-string "id", "branchId" or "state"
// fails the check, while a missing "mode" passes.
std::expected<void, std::string> check_terminal_attendance_access(
    const nlohmann::json& answer, const records::TerminalSetup& terminal) {
    if (!answer.is_object() || string_member(answer, "id") != terminal.device_id.to_string() ||
        string_member(answer, "branchId") != terminal.branch_id.to_string() ||
        string_member(answer, "state") != "paired" || string_member(answer, "mode") == "simulation")
        return Failure(std::string(poll_sentence::kAccessChanged));
    return {};
}

// A stored cursor continues a window mid-way; otherwise a new window opens from the last completed
// one.
std::expected<TerminalCursor, std::string> choose_sync_cursor(const TerminalSync& sync,
                                                              Instant now) {
    if (sync.cursor)
        return *sync.cursor;
    const auto since = parse_rfc3339(sync.since);
    const auto last_end = parse_rfc3339(sync.last_end);
    if (!since || !last_end)
        return Failure(std::string(poll_sentence::kHistoryUnverified));
    // Example: since 08:00 and lastEnd 10:00 give an overlap start of 09:58, so start is 09:58;
    // with now at 10:30 the end is 10:30, well under start plus twelve hours (21:58). A since of
    // 10:05 would give start 10:05 instead.
    const Instant overlap_start{last_end->seconds - kSyncWindowOverlapSeconds, last_end->nanos};
    const Instant start = std::max(*since, overlap_start);
    const Instant longest{start.seconds + kSyncWindowMaxSeconds, start.nanos};
    const Instant end = std::min(longest, now);
    // A computer clock behind the window's start gives an end before it, which the window rules
    // refuse.
    return readers::new_terminal_cursor(start, end, to_unix_millis(now));
}

// Works on a copy and assigns it back only at the end, which is what keeps `queue` unchanged on
// every failure.
std::expected<void, std::string> merge_terminal_page(
    std::vector<Pending>& queue, const records::TerminalSetup& terminal,
    std::span<const records::AttendanceEvent> page) {
    Queue merged = queue;
    ByEventId<std::size_t> first_at;
    first_at.reserve(merged.size() + page.size());
    for (std::size_t i = 0; i < merged.size(); ++i)
        first_at.try_emplace(merged[i].event.event_id, i);
    for (const records::AttendanceEvent& event : page) {
        // The index stored for a new id is merged.size(), the slot the push_back below fills, so a
        // later duplicate in the same page finds this entry.
        const auto [at, is_new] = first_at.try_emplace(event.event_id, merged.size());
        if (is_new) {
            // Only new ids are limited: a full queue still accepts a page whose ids are all queued
            // already.
            if (merged.size() >= core::kPendingQueueMax)
                return Failure(std::string(poll_sentence::kQueueFull));
            merged.push_back(Pending{terminal.device_id, terminal.branch_id, event});
            continue;
        }
        // No push_back happens before this pointer is last used, so it stays valid.
        const Pending* queued = &merged[at->second];
        if (queued->device != terminal.device_id)
            return Failure(std::string(poll_sentence::kEvidenceChanged));
        auto kept = core::attendance_event_hash(queued->event);
        if (!kept)
            return Failure(std::move(kept.error()));
        auto read = core::attendance_event_hash(event);
        if (!read)
            return Failure(std::move(read.error()));
        if (*kept != *read)
            return Failure(std::string(poll_sentence::kEvidenceChanged));
    }
    queue = std::move(merged);
    return {};
}

// Example: when `next` is empty the cursor is cleared and lastEnd becomes the searched end, so the
// next call opens a new window two minutes before that end.
TerminalSync advance_terminal_sync(TerminalSync sync, const TerminalCursor& searched,
                                   const std::optional<TerminalCursor>& next) {
    sync.cursor = next;
    if (!next)
        sync.last_end = searched.end_time;
    return sync;
}

std::string terminal_poll_summary(std::int32_t recorded, std::int32_t denied, std::uint32_t skipped,
                                  std::int32_t retained) {
    return std::to_string(recorded) + " attendance records confirmed; " + std::to_string(denied) +
           " declined. " + std::to_string(skipped) + " non-attendance events skipped. " +
           std::to_string(retained) + " older scans retained for owner review.";
}

// The command takes no arguments, so preparing it cannot fail.
std::expected<Runner, std::string> prepare_poll_terminal(const Arguments&) {
    return Runner(&poll_terminal);
}

}  // namespace bv::commands
