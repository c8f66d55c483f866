/*
 * Implements the Details export. It pops four handles, checks them as a list with its label,
 * optional text box and optional second label on one installer page, and binds them into a slot.
 * It then hooks the list so that its show messages drive sync_details_companions, and pushes a
 * status word. The hook finds its slot through the subclass reference data, and the unload path
 * empties the same table.
 */
#include "details.hpp"

#include <commctrl.h>

#include "frame.hpp"
#include "scroll_rule.hpp"
#include "targets.hpp"

namespace canvas {

window_slot details_slots[kDetailsSlotCount] = {};

namespace {

// Visibility is read from the WS_VISIBLE style itself, so a companion counts as shown even while
// its parent is hidden.
struct window_env {
    bool is_window(HWND w) { return IsWindow(w) != FALSE; }
    bool has_visible_style(HWND w) {
        return (static_cast<std::uint32_t>(GetWindowLongW(w, GWL_STYLE)) & WS_VISIBLE) != 0;
    }
    void hide(HWND w) { ShowWindow(w, SW_HIDE); }
    // SW_SHOWNA restores a companion without activating it.
    void show_no_activate(HWND w) { ShowWindow(w, SW_SHOWNA); }
};

void sync(window_slot& slot, bool want_visible, bool run) {
    window_env env;
    sync_details_companions(slot, want_visible, run, env);
}

// Answers decide_scroll_bar's questions with the edit control's own messages; a failed
// GetScrollInfo reports ok false, so the rule falls back to measuring lines.
struct text_box_probe {
    HWND box;
    scroll_info_answer scroll_info() {
        SCROLLINFO info{};
        info.cbSize = sizeof(info);
        info.fMask = SIF_RANGE | SIF_PAGE;
        const bool ok = GetScrollInfo(box, SB_VERT, &info) != FALSE;
        return {ok, info.nPage, info.nMin, info.nMax};
    }
    format_rect_answer format_rect() {
        RECT rect{};
        SendMessageW(box, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rect));
        return {rect.top, rect.bottom};
    }
    std::int64_t line_count() { return SendMessageW(box, EM_GETLINECOUNT, 0, 0); }
    std::int64_t line_index(int line) {
        return SendMessageW(box, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    }
    std::int64_t position_of_char(std::int64_t index) {
        return SendMessageW(box, EM_POSFROMCHAR, static_cast<WPARAM>(index), 0);
    }
};

void apply_scroll_rule(HWND box) {
    text_box_probe probe{box};
    switch (decide_scroll_bar(probe)) {
        case scroll_action::show:
            ShowScrollBar(box, SB_VERT, TRUE);
            break;
        case scroll_action::hide:
            ShowScrollBar(box, SB_VERT, FALSE);
            break;
        case scroll_action::unchanged:
            break;
    }
}

LRESULT CALLBACK details_list_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                            UINT_PTR identifier, DWORD_PTR reference) {
    auto* slot = reinterpret_cast<window_slot*>(reference);
    // WM_NCDESTROY is the last message a window gets, so the hook removes itself here.
    if (message == WM_NCDESTROY) {
        RemoveWindowSubclass(window, details_list_subclass_proc, identifier);
        // A list whose rebinding failed keeps its hook while its slot may since hold another
        // list; only the slot's own list empties it.
        if (slot->list == window) {
            reset_details_slot(*slot);
        }
    } else if (message == WM_SHOWWINDOW && slot->list == window) {
        // A zero lparam means the message comes from a ShowWindow call on the list, so only those
        // calls sync. For example, hiding the list sends wparam 0 and the companions it hid are
        // shown again.
        sync(*slot, wparam != 0, lparam == 0);
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

// The control must be a live direct child of parent, inside the installer's window tree, owned by
// the calling thread and process, and of the named class (compared without case).
bool check_details_control(HWND installer, HWND parent, HWND control, const wchar_t* class_name) {
    if (!IsWindow(control) || GetParent(control) != parent || !IsChild(installer, control) ||
        !belongs_to_caller(control)) {
        return false;
    }
    wchar_t actual[32] = {};
    GetClassNameW(control, actual, 32);
    return lstrcmpiW(actual, class_name) == 0;
}

// List and label are required, while box and second may be null. Every pair of handles that is
// present must be distinct.
status validate(HWND installer, HWND page, HWND list, HWND label, HWND box, HWND second) {
    const bool valid =
        IsWindow(installer) && check_details_control(installer, installer, page, L"#32770") &&
        check_details_control(installer, page, list, L"SysListView32") &&
        check_details_control(installer, page, label, L"Static") &&
        (box == nullptr || check_details_control(installer, page, box, L"Edit")) &&
        (second == nullptr || check_details_control(installer, page, second, L"Static")) &&
        label != list && box != list && second != list && label != box && label != second &&
        (box == nullptr || box != second);
    return valid ? status::ok : status::invalid_details_target;
}

status bind_details(HWND installer, HWND list, HWND label, HWND box, HWND second,
                    installer_extra* extra) {
    const HWND page = GetParent(list);
    const status checked = validate(installer, page, list, label, box, second);
    if (checked != status::ok) {
        return checked;
    }
    const status attached = attach_target(installer, page, kKindDragSurface, extra);
    if (attached != status::ok) {
        return attached;
    }
    // A slot already holding this list is reused; otherwise the first empty slot is taken. A third
    // distinct list gets details_limit.
    window_slot* slot = nullptr;
    for (window_slot& s : details_slots) {
        if (s.list == list) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        for (window_slot& s : details_slots) {
            if (s.list == nullptr) {
                slot = &s;
                break;
            }
        }
    }
    if (slot == nullptr) {
        return status::details_limit;
    }
    // A run in progress for this slot is re-entering through a show message, so rebinding is
    // refused.
    if (slot->busy != 0) {
        return status::details_busy;
    }
    const bool same_binding = slot->list == list && slot->owner == installer &&
                              slot->primary_label == label && slot->text_box == box &&
                              slot->second_label == second;
    // On a new binding the old one first gets a hide request, so the companions it hid come back.
    // The reset then advances the generation before the new handles are stored.
    if (!same_binding) {
        if (slot->list != nullptr) {
            sync(*slot, false, true);
        }
        reset_details_slot(*slot);
        slot->list = list;
        slot->owner = installer;
        slot->primary_label = label;
        slot->text_box = box;
        slot->second_label = second;
        if (!SetWindowSubclass(list, details_list_subclass_proc, DETAILS_HOOK_ID,
                               reinterpret_cast<DWORD_PTR>(slot))) {
            // The slot is emptied so it can be taken again later.
            reset_details_slot(*slot);
            return status::details_subclass_failed;
        }
    }
    if (box != nullptr) {
        apply_scroll_rule(box);
    }
    // If the list is already shown, its visible companions are hidden now rather than at its next
    // show message.
    const bool list_visible =
        (static_cast<std::uint32_t>(GetWindowLongW(list, GWL_STYLE)) & WS_VISIBLE) != 0;
    sync(*slot, list_visible, true);
    return status::ok;
}

}  // namespace

// Hooks are removed only from lists that still exist; every slot is reset either way.
void release_details_slots() {
    for (window_slot& slot : details_slots) {
        if (slot.list != nullptr && IsWindow(slot.list)) {
            RemoveWindowSubclass(slot.list, details_list_subclass_proc, DETAILS_HOOK_ID);
        }
        reset_details_slot(slot);
    }
}

}  // namespace canvas

// The handles are popped as list, label, box, then second label. An empty stack gives null, so box
// and second label may be left off.
extern "C" void __cdecl Details(HWND installer, int string_size, wchar_t*,
                                canvas::stack_entry** stack, canvas::installer_extra* extra) {
    const HWND list = canvas::pop_stack_window(stack);
    const HWND label = canvas::pop_stack_window(stack);
    const HWND box = canvas::pop_stack_window(stack);
    const HWND second = canvas::pop_stack_window(stack);
    const canvas::status result = canvas::bind_details(installer, list, label, box, second, extra);
    canvas::push_stack_word(stack, string_size, result);
}
