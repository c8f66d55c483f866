/*
 * Hooks installer windows so that clicks on dialogs and plain labels drag the installer window,
 * and push-button notifications reach the painter's custom draw. attach_target checks a window,
 * meets the lifetime requirement, claims or reuses a slot in the shared target_table, and installs
 * dialog_subclass_proc with the owner as its reference data. The Attach and Buttons exports call
 * it and push its status word back onto the installer stack. The hook answers WM_NOTIFY through
 * dispatch_custom_draw, turns a left click over a drag surface into a caption drag of the owner,
 * and clears its own slot on WM_NCDESTROY. release_target_table undoes every hook still standing.
 */
#include "targets.hpp"

#include <commctrl.h>

#include "painter.hpp"
#include "window_rules.hpp"

namespace canvas {

// A slot is free when its target is null; slots are found by linear scans, so order carries no
// meaning.
target_entry target_table[kTargetCount] = {};

namespace {

// Most windows the click walk examines on its way down from the owner before it gives up without
// dragging.
constexpr int kDragWalkLimit = 16;
// Most descendants Buttons visits; the next one ends the enumeration with control_limit.
constexpr std::uint32_t kDescendantLimit = 128;

// Case-sensitive comparison handed to the class-name rules, so "static" in lower case is not a
// label.
bool same_text(const wchar_t* a, const wchar_t* b) {
    return lstrcmpW(a, b) == 0;
}

bool is_target(HWND window) {
    for (const target_entry& e : target_table) {
        if (e.target == window) {
            return true;
        }
    }
    return false;
}

// The reference data is the owner HWND given to SetWindowSubclass, so each hooked window drags and
// paints for its own installer.
LRESULT CALLBACK dialog_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                      UINT_PTR identifier, DWORD_PTR reference) {
    const HWND owner = reinterpret_cast<HWND>(reference);
    switch (message) {
        case WM_NCDESTROY:
            // The hook removes itself and frees every slot naming this window, then still passes
            // the message on for the window's own cleanup.
            RemoveWindowSubclass(window, dialog_subclass_proc, identifier);
            for (target_entry& e : target_table) {
                if (e.target == window) {
                    e = target_entry{};
                }
            }
            break;
        case WM_NOTIFY:
            // Only notifications the painter claims are answered here; all others go to the
            // default handling.
            if (lparam != 0) {
                LRESULT answer = 0;
                if (dispatch_custom_draw(window, lparam, owner, &answer)) {
                    return answer;
                }
            }
            break;
        case WM_LBUTTONDOWN:
            // The position comes from GetMessagePos in screen coordinates, not from lparam,
            // because the walk starts at the owner rather than at the window that got the click.
            if ((wparam & MK_LBUTTON) != 0 && IsWindowEnabled(owner)) {
                const DWORD packed = GetMessagePos();
                // The SHORT casts keep negative coordinates on monitors left of or above the
                // primary one; for example, a low word of 0xFFF6 becomes x = -10.
                const POINT screen{static_cast<SHORT>(LOWORD(packed)),
                                   static_cast<SHORT>(HIWORD(packed))};
                HWND current = owner;
                for (int examined = 1;; ++examined) {
                    POINT point = screen;
                    if (!ScreenToClient(current, &point)) {
                        break;
                    }
                    // Invisible children are skipped, so a hidden control never blocks a drag
                    // through it.
                    const HWND child = ChildWindowFromPointEx(current, point, CWP_SKIPINVISIBLE);
                    // No deeper child means current is the deepest visible window under the
                    // cursor. Passing false here lets a clickable icon or picture label drag only
                    // if it was attached.
                    if (child == nullptr || child == current) {
                        if (is_drag_surface(current, false)) {
                            // Mouse capture is given up before the owner receives a caption press,
                            // which starts the system's window move; returning 0 keeps the click
                            // from the hooked window.
                            ReleaseCapture();
                            SendMessageW(owner, WM_NCLBUTTONDOWN, HTCAPTION,
                                         static_cast<LPARAM>(packed));
                            return 0;
                        }
                        break;
                    }
                    // With examined counting from 1, at most 16 windows are tried; a deeper
                    // hierarchy ends the walk without a drag.
                    if (examined == kDragWalkLimit) {
                        break;
                    }
                    current = child;
                }
            }
            break;
        default:
            break;
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

// count grows once per visited descendant. result starts ok and keeps the first failure, which
// stops the enumeration.
struct enum_context {
    HWND owner;
    installer_extra* extra;
    status result;
    std::uint32_t count;
};

// EnumChildWindows visits descendants at every depth, not only direct children, and all of them
// count toward the limit.
BOOL CALLBACK enum_push_button(HWND window, LPARAM lparam) {
    auto* context = reinterpret_cast<enum_context*>(lparam);
    ++context->count;
    if (context->count > kDescendantLimit) {
        context->result = status::control_limit;
        return FALSE;
    }
    // A class name longer than 15 units is truncated and so never equals "Button"; this
    // comparison, unlike the label rules, ignores case.
    wchar_t class_name[16] = {};
    if (GetClassNameW(window, class_name, 16) == 0 || lstrcmpiW(class_name, L"Button") != 0) {
        return TRUE;
    }
    const auto style = static_cast<std::uint32_t>(GetWindowLongW(window, GWL_STYLE));
    if (!is_push_button_style(style)) {
        return TRUE;
    }
    // The button's parent is attached first, as a drag surface. A parent that is neither a dialog
    // nor a label makes the whole call end with unsupported_control before the button is hooked.
    context->result =
        attach_target(context->owner, GetParent(window), kKindDragSurface, context->extra);
    if (context->result != status::ok) {
        return FALSE;
    }
    // A window attached again reuses its slot, so a parent shared by several buttons takes one
    // slot.
    context->result = attach_target(context->owner, window, kKindPushButton, context->extra);
    if (context->result != status::ok) {
        return FALSE;
    }
    // Repainting at once lets the painter draw the newly hooked button.
    InvalidateRect(window, nullptr, TRUE);
    return TRUE;
}

}  // namespace

// allowed is true for an explicit attach and false for the click walk, which trusts only clickable
// labels already in the table.
bool is_drag_surface(HWND window, bool allowed) {
    wchar_t class_name[16] = {};
    if (GetClassNameW(window, class_name, 16) == 0) {
        return false;
    }
    if (is_dialog_class(class_name, same_text)) {
        return true;
    }
    if (is_label_class(class_name, same_text)) {
        const auto style = static_cast<std::uint32_t>(GetWindowLongW(window, GWL_STYLE));
        return label_drags(style, allowed || is_target(window));
    }
    return false;
}

status attach_target(HWND owner, HWND target, std::uint32_t kind, installer_extra* extra) {
    // Both windows must exist, and the target must be the owner itself or one of its descendants.
    if (!IsWindow(owner) || !IsWindow(target) || (target != owner && !IsChild(owner, target)) ||
        !belongs_to_caller(target)) {
        return status::invalid_target;
    }
    if (kind == kKindDragSurface && !is_drag_surface(target, true)) {
        return status::unsupported_control;
    }
    // This runs only after the window checks pass, so invalid input never triggers the lifetime
    // step.
    const status lifetime = meet_lifetime_requirement(extra);
    if (lifetime != status::ok) {
        return lifetime;
    }
    // An existing slot for this window wins over a free one, so repeated attaches do not use up
    // the 64 slots.
    target_entry* entry = nullptr;
    for (target_entry& e : target_table) {
        if (e.target == target) {
            entry = &e;
            break;
        }
    }
    if (entry == nullptr) {
        for (target_entry& e : target_table) {
            if (e.target == nullptr) {
                entry = &e;
                break;
            }
        }
    }
    if (entry == nullptr) {
        return status::target_limit;
    }
    // Installing the same procedure and id on a window that already has them replaces the
    // reference data instead of stacking a second hook.
    if (!SetWindowSubclass(target, dialog_subclass_proc, TARGET_HOOK_ID,
                           reinterpret_cast<DWORD_PTR>(owner))) {
        return status::subclass_failed;
    }
    // The slot is written only after the hook is in place, so a failed subclass leaves the table
    // unchanged. A reused slot gets the new owner and kind.
    entry->target = target;
    entry->owner = owner;
    entry->kind = kind;
    return status::ok;
}

void release_target_table() {
    for (target_entry& e : target_table) {
        // Hooks on windows already destroyed were removed by WM_NCDESTROY; their slots are cleared
        // here regardless.
        if (e.target != nullptr && IsWindow(e.target)) {
            RemoveWindowSubclass(e.target, dialog_subclass_proc, TARGET_HOOK_ID);
        }
        e = target_entry{};
    }
}

const target_entry* find_target(HWND window) {
    for (const target_entry& e : target_table) {
        if (e.target == window) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace canvas

extern "C" void __cdecl Attach(HWND installer, int string_size, wchar_t*,
                               canvas::stack_entry** stack, canvas::installer_extra* extra) {
    // The target comes off the installer stack, and exactly one status word goes back for every
    // call.
    const HWND target = canvas::pop_stack_window(stack);
    const canvas::status result =
        canvas::attach_target(installer, target, canvas::kKindDragSurface, extra);
    canvas::push_stack_word(stack, string_size, result);
}

extern "C" void __cdecl Buttons(HWND installer, int string_size, wchar_t*,
                                canvas::stack_entry** stack, canvas::installer_extra* extra) {
    canvas::status result = canvas::status::invalid_target;
    // Without a live installer window nothing is enumerated. An installer with no push buttons
    // answers ok.
    if (IsWindow(installer)) {
        canvas::enum_context context{installer, extra, canvas::status::ok, 0};
        EnumChildWindows(installer, canvas::enum_push_button, reinterpret_cast<LPARAM>(&context));
        result = context.result;
    }
    canvas::push_stack_word(stack, string_size, result);
}
