// Draws hooked push buttons in the product's colours from their parent's custom-draw
// notification, and leaves them to the system under a high-contrast scheme.
#pragma once

#include <windows.h>

namespace canvas {

// Handles WM_NOTIFY received by a hooked window. Answers true (with the hook's result in
// *answer) when it drew a hooked push button; false leaves the message to be passed on.
bool dispatch_custom_draw(HWND hooked, LPARAM lparam, HWND owner, LRESULT* answer);

}  // namespace canvas
