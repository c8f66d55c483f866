// Moving the main window from its start page to the workspace, and watching that move.
//
// Promises:
// - `desktop_open_workspace` acts only for the window "main" on the start page. It carries the
//   workspace's theme over to the start page and shows the window before it navigates, reports a
//   timed-out previous load exactly once (and then does nothing else), and arms one watchdog per
//   successful navigation.
// - A watchdog fires WORKSPACE_LOAD_TIMEOUT after its open, on the runtime's timer. It acts only
//   when no open, ready call or other watchdog has moved the load generation since its own open:
//   it then marks the load failed and takes the window back to the start page it came from.
// - `desktop_workspace_ready` (the window "main" on the workspace origin) disarms every watchdog
//   and answers when the load began, at most WORKSPACE_READY_MAX_AGE ago, or null. It leaves the
//   failure mark alone.
// - No lock is taken: the three load fields move by atomic steps only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "commands/dispatch.hpp"
#include "core/session.hpp"

namespace bv::commands {

inline constexpr std::chrono::seconds WORKSPACE_LOAD_TIMEOUT{15};
inline constexpr std::uint64_t WORKSPACE_READY_MAX_AGE = 60'000;  // milliseconds

inline constexpr std::string_view kOpenFromStartPageSentence = "Open Brelvanta Gym to continue.";
using core::kWorkspaceUnavailableSentence;
inline constexpr std::string_view kAppearanceFailedSentence =
    "Could not prepare the workspace appearance.";
inline constexpr std::string_view kShowFailedSentence = "Could not show the workspace.";
inline constexpr std::string_view kLoadFailedSentence =
    "Brelvanta could not be loaded. Check your connection and try again, or contact Brelvanta.";
inline constexpr std::string_view kOpenFailedSentence = "Could not open the workspace. Try again.";

CommandResult open_workspace(Frame& frame);
CommandResult workspace_ready(Frame& frame);

// Arms the watchdog of one open: `generation` is the load generation that open produced and
// `return_url` the start page the window showed just before it left.
void watch_workspace_load(const CommandServices& services, std::shared_ptr<core::Window> window,
                          std::uint64_t generation, std::string return_url);

}  // namespace bv::commands
