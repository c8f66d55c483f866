// The page's side of handing a link to the system's browser or mail program.
//
// Promises:
// - Both commands serve only the window "main" on the workspace origin or the start page.
// - `desktop_begin_navigation` arms a fresh one-use intent in place of any pending one and answers
//   its id.
// - `desktop_open_external` tests the link completely (length, characters, absolute URL, external
//   target) before it touches the intent, so a refused link leaves a pending intent usable. From
//   the take on the intent is used up, accepted or not, whatever the opener then does.
// - The opener gets the target the policy computed, never the page's own text, and the intent lock
//   is never held while the link is tested or the opener runs.
#pragma once

#include <cstddef>
#include <string>

#include "commands/dispatch.hpp"
#include "util/uuid.hpp"

namespace bv::commands {

inline constexpr std::size_t EXTERNAL_URL_MAX = 8192;  // bytes

inline constexpr std::string_view kHandoffBusySentence = "The browser handoff is busy.";
inline constexpr std::string_view kLinkUnavailableSentence = "This link is unavailable.";
inline constexpr std::string_view kLinkNotExternalSentence =
    "This link cannot be opened from Brelvanta Gym.";
inline constexpr std::string_view kSelectLinkAgainSentence =
    "Select the link again to open it in your browser.";
inline constexpr std::string_view kBrowserFailedSentence =
    "Your default browser or email app could not be opened. Check its Windows settings and retry.";

CommandResult begin_navigation(Frame& frame);
CommandResult open_external(Frame& frame, std::string_view url, const Uuid& intent);

// Reads "url" (text) and "intent" (UUID) for `desktop_open_external`.
std::expected<Runner, std::string> prepare_open_external(const Arguments& args);

}  // namespace bv::commands
