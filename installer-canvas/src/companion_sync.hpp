// A details list and its up to three companions (label, text box, second label). While the list
// is shown the plug-in hides the companions that are visible and remembers them; when the list
// is hidden it shows exactly those again. Hiding or showing a window sends messages at once, so
// a run can be re-entered: a request that arrives meanwhile only records itself and the run in
// progress applies it, the latest request winning. A run applies at most eight requests, so a
// ping-pong between a list and its companions always ends: a request that arrives during the
// eighth pass is dropped.
#pragma once

#include <cstdint>

namespace canvas {

constexpr int kSyncPasses = 8;

template <typename Window>
struct details_slot {
    Window list;
    Window owner;
    Window primary_label;
    Window text_box;
    Window second_label;
    std::uint32_t generation;
    std::uint32_t saved_bits;
    std::uint32_t saved;
    std::uint32_t busy;
    std::uint32_t pending;
    std::uint32_t want_visible;
};

template <typename Window>
Window companion_of(const details_slot<Window>& slot, int index) {
    switch (index) {
        case 0:
            return slot.primary_label;
        case 1:
            return slot.text_box;
        default:
            return slot.second_label;
    }
}

// Empties the slot; advancing the generation tells a run under way that its slot is gone.
template <typename Window>
void reset_details_slot(details_slot<Window>& slot) {
    const std::uint32_t next = slot.generation + 1u;
    slot = details_slot<Window>{};
    slot.generation = next;
}

// Env gives the window system:
//   bool is_window(Window); bool has_visible_style(Window);
//   void hide(Window); void show_no_activate(Window);
template <typename Window, typename Env>
void sync_details_companions(details_slot<Window>& slot, bool want_visible, bool run, Env& env) {
    if (!run) {
        return;
    }
    slot.want_visible = want_visible ? 1u : 0u;
    slot.pending = 1;
    if (slot.busy != 0) {
        return;
    }
    slot.busy = 1;
    const Window list = slot.list;
    const std::uint32_t generation = slot.generation;
    for (int pass = 1; pass <= kSyncPasses; ++pass) {
        if (slot.generation != generation) {
            return;
        }
        if (!env.is_window(list)) {
            slot.busy = 0;
            slot.pending = 0;
            return;
        }
        std::uint32_t visible = 0;
        for (int i = 0; i < 3; ++i) {
            const Window c = companion_of(slot, i);
            if (c && env.is_window(c) && env.has_visible_style(c)) {
                visible |= 1u << i;
            }
        }
        if (slot.pending == 0) {
            slot.busy = 0;
            return;
        }
        slot.pending = 0;
        std::uint32_t to_hide = 0;
        std::uint32_t to_show = 0;
        if (slot.want_visible != 0) {
            slot.saved_bits = visible | (slot.saved != 0 ? slot.saved_bits : 0u);
            slot.saved = 1;
            to_hide = visible;
        } else if (slot.saved != 0) {
            to_show = slot.saved_bits;
            slot.saved_bits = 0;
            slot.saved = 0;
        }
        for (int i = 0; i < 3; ++i) {
            const Window c = companion_of(slot, i);
            if (c && env.is_window(c)) {
                if ((to_hide & (1u << i)) != 0) {
                    env.hide(c);
                } else if ((to_show & (1u << i)) != 0) {
                    env.show_no_activate(c);
                }
            }
            if (slot.list != list || slot.generation != generation) {
                return;
            }
        }
    }
    slot.busy = 0;
    slot.pending = 0;
}

}  // namespace canvas
