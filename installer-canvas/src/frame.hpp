// The installer's call frame as the plug-in sees it: the string stack of global-heap entries,
// the extra record with the plug-in API version and the unload registration, the module-level
// lifetime state, and the helpers every export uses to pop window handles and push its status.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "stack_words.hpp"
#include "status_words.hpp"

namespace canvas {

using stack_entry = basic_stack_entry<wchar_t>;

// Called by the installer when it unloads plug-ins or ends its user interface.
using unload_callback = UINT_PTR(__cdecl*)(unsigned int code);
// The installer's registration function; the callee removes its arguments.
using register_unload_fn = int(__stdcall*)(HMODULE module, unload_callback callback);

struct installer_flags {
    std::int32_t unused[7];
    std::int32_t plugin_api_version;
};

struct installer_extra {
    installer_flags* flags;
    void* unused_first;
    void* unused_second;
    register_unload_fn register_unload;
};

#if defined(_WIN64)
static_assert(offsetof(stack_entry, text) == 8);
static_assert(offsetof(installer_extra, register_unload) == 24);
#else
static_assert(sizeof(void*) == 4 && sizeof(HWND) == 4);
static_assert(offsetof(stack_entry, text) == 4);
static_assert(offsetof(installer_extra, flags) == 0);
static_assert(offsetof(installer_extra, unused_first) == 4);
static_assert(offsetof(installer_extra, unused_second) == 8);
static_assert(offsetof(installer_extra, register_unload) == 12);
static_assert(sizeof(installer_extra) == 16);
#endif
static_assert(offsetof(installer_flags, plugin_api_version) == 28);

extern HMODULE module_handle;
extern std::uint32_t unload_registered;

// Reads the top entry as a window handle and frees it; an empty stack gives 0.
HWND pop_stack_window(stack_entry** stack);
// Pushes the status word; nothing when the stack cannot take it.
void push_stack_word(stack_entry** stack, int string_size, status word);
// Registers the unload notification once per load; checks the installer's offer every time.
status meet_lifetime_requirement(installer_extra* extra);
// Both the calling thread's and process's window.
bool belongs_to_caller(HWND window);

}  // namespace canvas

extern "C" {
void __cdecl Attach(HWND installer, int string_size, wchar_t* variables,
                    canvas::stack_entry** stack, canvas::installer_extra* extra);
void __cdecl Buttons(HWND installer, int string_size, wchar_t* variables,
                     canvas::stack_entry** stack, canvas::installer_extra* extra);
void __cdecl Details(HWND installer, int string_size, wchar_t* variables,
                     canvas::stack_entry** stack, canvas::installer_extra* extra);
}
