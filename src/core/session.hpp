// Who is calling: the workspace session check and the guards that work on a Session.
//
// Promises:
// - Nothing is cached: every check reads the session cookie from the calling window's web view
//   and asks the workspace for the session again.
// - Every operation passes or fails with the first failing check's fixed sentence; none changes
//   any state, and no cookie, token or internal cause ever appears in a sentence.
// - Only a "__Host-vkm_session" cookie that the web view reports as both Secure and HttpOnly
//   counts; the first such cookie in the web view's order is used.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/window.hpp"
#include "records/session.hpp"
#include "util/clock.hpp"
#include "util/rfc3339.hpp"

namespace bv::core {

struct WorkspaceClient;
struct Desktop;

inline constexpr std::string_view kAttendanceWrite = "attendance:write";
inline constexpr std::string_view kOrganizationWrite = "organization:write";

inline constexpr std::string_view kWorkspaceUnavailableSentence = "Workspace unavailable.";
inline constexpr std::string_view kSignInSentence = "Sign in to Brelvanta to continue.";
inline constexpr std::string_view kAuthUnavailableSentence =
    "Workspace authentication is unavailable.";
inline constexpr std::string_view kTwoStepSentence =
    "Set up two-step verification in your account before using attendance readers.";
inline constexpr std::string_view kNoPermissionSentence =
    "Sign in with a staff account that has permission for this action.";
inline constexpr std::string_view kOwnerOnlySentence =
    "Only the gym owner can configure an attendance reader.";
inline constexpr std::string_view kBranchSentence =
    "Your staff account does not have access to this reader's branch.";
inline constexpr std::string_view kSessionChangedSentence =
    "The signed-in workspace or permissions changed. Start this action again.";

// A passed session check: the session as the workspace reported it and the Cookie header text
// that the command's later workspace requests carry.
struct SessionCheck {
    records::Session session;
    std::string cookie;
};

// What a blocking step needs to re-check its caller right before it writes.
struct WriteRecheck {
    std::shared_ptr<Window> window;
    std::uint64_t workspace_generation = 0;
    records::Session session;
};

// The current wall-clock time as an instant (millisecond precision).
Instant now_instant(const Clock& clock);

// The Cookie header text of the session cookie, read from the web view; blocking.
std::expected<std::string, std::string> read_session_cookie(Window& window);

std::expected<SessionCheck, std::string> check_workspace_session(
    Window& window, const std::shared_ptr<const WorkspaceClient>& client,
    std::string_view permission, const Clock& clock = system_clock());

std::expected<void, std::string> require_staff_permission(const records::Session& session,
                                                          std::string_view permission,
                                                          const Instant& now);
std::expected<void, std::string> require_reader_owner(const records::Session& session,
                                                      const Instant& now);
std::expected<void, std::string> require_branch_access(const records::Session& session,
                                                       const Uuid& branch_id);
std::expected<void, std::string> require_unchanged_session(const records::Session& captured,
                                                           const records::Session& fresh,
                                                           std::string_view permission,
                                                           const Instant& now);

std::expected<void, std::string> confirm_session_unchanged(
    Window& window, const std::shared_ptr<const WorkspaceClient>& client,
    const records::Session& captured, std::string_view permission,
    const Clock& clock = system_clock());

// The same caller in the same workspace: the session unchanged for `permission`, then the
// workspace generation still the one the command kept.
std::expected<void, std::string> confirm_caller_unchanged(Window& window, const Desktop& desktop,
                                                          const records::Session& captured,
                                                          std::string_view permission,
                                                          std::uint64_t generation,
                                                          const Clock& clock = system_clock());

// The re-check of a blocking step right before its single write, in its fixed order: the
// generation, the session unchanged for "organization:write", the owner role on the captured
// session, the generation again.
std::expected<void, std::string> recheck_before_write(const Desktop& desktop,
                                                      const WriteRecheck& recheck,
                                                      const Clock& clock = system_clock());

}  // namespace bv::core
