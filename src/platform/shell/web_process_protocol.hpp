// What the program and its web process extension say to each other. The extension runs inside
// WebKit's web process, sees every request of a page before it is sent, and applies the main
// window's navigation rule to the main frame's own loads there; the program learns of each
// refusal so that a hand-off can run from it. Only these names cross between the two.
#pragma once

#include <string_view>

namespace bv::platform {

// A refused main-frame load is sent here instead of where the page asked: a scheme nothing
// handles, so the provisional load fails at once, sends nothing anywhere and leaves the shown
// document in place. The program recognises the failure by this address and shows no error page.
inline constexpr std::string_view kRefusedLoadUri = "brelvanta-refused:";

// The user message the extension sends the window for every main-frame load it refused; its
// parameter is the URL the page asked for (a string).
inline constexpr std::string_view kRefusedLoadMessage = "brelvanta-main-frame-refused";

// Sent by the extension once for each page it watches (no parameter). Until a window has heard it,
// the program judges every load of that window by the main-frame rule, sub-frames included: a
// missing or broken extension costs embedded frames, never a main-frame request.
inline constexpr std::string_view kWatchingMessage = "brelvanta-web-process-watching";

// The folder among the program's own files that holds the extension, and the only folder the web
// context loads extensions from. The test variant of the program uses its own.
inline constexpr std::string_view kWebProcessFolder = "brelvanta-web-process";
inline constexpr std::string_view kWebProcessTestFolder = "brelvanta-web-process-test";

}  // namespace bv::platform
