// Binds the installer's details list to the companions on its page (a label, a text box and a
// second label) in one of two slots: while the list is shown its visible companions are hidden,
// and they come back when it is hidden. Also keeps the text box's vertical scroll bar to when
// its text overflows.
#pragma once

#include <windows.h>

#include "companion_sync.hpp"

namespace canvas {

constexpr UINT_PTR DETAILS_HOOK_ID = 0x42564332;  // "BVC2"
constexpr int kDetailsSlotCount = 2;

using window_slot = details_slot<HWND>;
extern window_slot details_slots[kDetailsSlotCount];

// Removes the list hooks still on live windows and empties both slots. Companions that a slot
// hid stay hidden.
void release_details_slots();

}  // namespace canvas
