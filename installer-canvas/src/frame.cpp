#include "frame.hpp"

#include "details.hpp"
#include "lifetime_rule.hpp"
#include "targets.hpp"

namespace canvas {

HMODULE module_handle = nullptr;
std::uint32_t unload_registered = 0;

HWND pop_stack_window(stack_entry** stack) {
    const std::int32_t value = pop_stack_integer_with(stack, [](stack_entry* e) { GlobalFree(e); });
    // Handles travel as 32-bit numbers; sign-extend as the system does for handle values.
    return reinterpret_cast<HWND>(static_cast<INT_PTR>(value));
}

void push_stack_word(stack_entry** stack, int string_size, status word) {
    push_stack_word_with(
        stack, string_size, status_word<wchar_t>(word),
        [](std::size_t bytes) { return static_cast<void*>(GlobalAlloc(GPTR, bytes)); },
        [](wchar_t* text, const wchar_t* source, std::int32_t limit) {
            lstrcpynW(text, source, limit);
        });
}

namespace {

UINT_PTR __cdecl plugin_unload_callback(unsigned int code) {
    if (code != 0 && code != 1) {
        return 0;
    }
    release_details_slots();
    release_target_table();
    return 0;
}

}  // namespace

status meet_lifetime_requirement(installer_extra* extra) {
    lifetime_view view{};
    view.extra_present = extra != nullptr;
    view.register_present = view.extra_present && extra->register_unload != nullptr;
    view.flags_present = view.extra_present && extra->flags != nullptr;
    view.api_version = view.flags_present ? extra->flags->plugin_api_version : 0;
    return meet_lifetime(view, unload_registered, [extra] {
        return extra->register_unload(module_handle, plugin_unload_callback);
    });
}

bool belongs_to_caller(HWND window) {
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(window, &process);
    return thread == GetCurrentThreadId() && process == GetCurrentProcessId();
}

}  // namespace canvas

// The library's entry point itself: it is linked without the C runtime's start-up, so nothing
// else runs when the installer loads or unloads the plug-in.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        canvas::module_handle = module;
    }
    return TRUE;
}
