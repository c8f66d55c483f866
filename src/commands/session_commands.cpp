/*
 * Backs the cancel and forget-session commands, and both first go through stop, which checks the
 * window and then stops the reader work under way. Forgetting then checks the session. Only a
 * session that passes gets its two preference records, keyed by that session, deleted under one
 * hold of the storage lock. A failed check answers null.
 */
#include "commands/session_commands.hpp"

#include <utility>

#include "commands/cache_commands.hpp"
#include "core/session.hpp"
#include "core/storage.hpp"

namespace bv::commands {
namespace {

// Checks the caller and stops the work under way.
std::expected<void, std::string> stop(Frame& frame) {
    if (auto in_workspace = core::require_workspace_window(*frame.window); !in_workspace) {
        return in_workspace;
    }
    // Reached only after the window check has passed, so a window that fails it never stops
    // running work.
    return core::stop_reader_work(*frame.services.desktop);
}

}  // namespace

CommandResult cancel(Frame& frame) {
    if (auto stopped = stop(frame); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    return json_null();
}

CommandResult forget_session(Frame& frame) {
    if (auto stopped = stop(frame); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    core::Desktop& desktop = *frame.services.desktop;
    const auto checked = core::check_workspace_session(
        *frame.window, desktop.http_client, core::kAttendanceWrite, *frame.services.clock);
    if (!checked) {
        // Signed out, expired or without the permission: there is nothing of ours to forget.
        return json_null();
    }
    // One hold covers both deletes. The first delete that fails returns its error and leaves the
    // second record in place.
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }
    for (std::string_view cache_key : {"reader-options", "view-preferences"}) {
        auto deleted = core::delete_protected_record(
            *held, preference_record_key(checked->session, cache_key));
        if (!deleted) {
            return std::unexpected(std::move(deleted.error()));
        }
    }
    return json_null();
}

}  // namespace bv::commands
