// Hooked windows of the installer: dialogs and labels that drag the installer window, and push
// buttons the painter draws. One fixed table of 64 entries, one hook per window, each hook
// removing itself when its window is destroyed.
#pragma once

#include <windows.h>

#include <cstdint>

#include "frame.hpp"
#include "status_words.hpp"

namespace canvas {

constexpr UINT_PTR TARGET_HOOK_ID = 0x42564331;  // "BVC1"
constexpr int kTargetCount = 64;
constexpr std::uint32_t kKindDragSurface = 0;
constexpr std::uint32_t kKindPushButton = 1;

struct target_entry {
    HWND target;
    HWND owner;
    std::uint32_t kind;
};

extern target_entry target_table[kTargetCount];

status attach_target(HWND owner, HWND target, std::uint32_t kind, installer_extra* extra);
bool is_drag_surface(HWND window, bool allowed);
// The first entry whose target is this window, or null.
const target_entry* find_target(HWND window);
// Removes every target hook still on a live window and empties the table.
void release_target_table();

}  // namespace canvas
