// Hiding and restoring a details list's companions, including requests that arrive while a run
// is under way (the window system sends its messages synchronously).
#include "companion_sync.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <map>
#include <vector>

namespace canvas {
namespace {

using slot_t = details_slot<int>;

constexpr int kList = 1;
constexpr int kLabel = 2;
constexpr int kBox = 3;
constexpr int kSecond = 4;

// Windows are numbers; a reaction may run when a window is hidden or shown, as a window
// procedure would on WM_SHOWWINDOW.
struct fake_windows {
    std::map<int, bool> visible;
    std::map<int, bool> alive;
    std::vector<int> hidden_calls;
    std::vector<int> shown_calls;
    std::function<void(int window, bool shown)> reaction;

    bool is_window(int w) { return alive[w]; }
    bool has_visible_style(int w) { return visible[w]; }
    void hide(int w) {
        hidden_calls.push_back(w);
        if (reaction) {
            reaction(w, false);
        }
        visible[w] = false;
    }
    void show_no_activate(int w) {
        shown_calls.push_back(w);
        if (reaction) {
            reaction(w, true);
        }
        visible[w] = true;
    }
};

struct bound_page {
    slot_t slot{};
    fake_windows env;

    explicit bound_page(bool box_visible = true) {
        slot.list = kList;
        slot.primary_label = kLabel;
        slot.text_box = kBox;
        slot.second_label = kSecond;
        for (int w : {kList, kLabel, kBox, kSecond}) {
            env.alive[w] = true;
            env.visible[w] = true;
        }
        env.visible[kBox] = box_visible;
    }
    void request(bool list_visible, bool run = true) {
        sync_details_companions(slot, list_visible, run, env);
    }
    bool shown(int w) { return env.visible[w]; }
};

TEST(CompanionSync, ShowingHidesVisibleOnesAndHidingRestoresExactlyThose) {
    bound_page page(/*box_visible=*/false);
    page.request(true);
    EXPECT_FALSE(page.shown(kLabel));
    EXPECT_FALSE(page.shown(kSecond));
    EXPECT_FALSE(page.shown(kBox));
    EXPECT_EQ(page.slot.saved, 1u);
    EXPECT_EQ(page.slot.saved_bits, 0b101u);

    page.request(false);
    EXPECT_TRUE(page.shown(kLabel));
    EXPECT_TRUE(page.shown(kSecond));
    EXPECT_FALSE(page.shown(kBox)) << "a companion hidden before stays hidden";
    EXPECT_EQ(page.slot.saved, 0u);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
}

TEST(CompanionSync, SecondShowAddsCompanionsThatBecameVisible) {
    bound_page page(/*box_visible=*/false);
    page.request(true);
    page.env.visible[kBox] = true;  // the installer showed the text box meanwhile
    page.request(true);
    EXPECT_FALSE(page.shown(kBox));
    page.request(false);
    EXPECT_TRUE(page.shown(kLabel));
    EXPECT_TRUE(page.shown(kBox));
    EXPECT_TRUE(page.shown(kSecond));
}

TEST(CompanionSync, ParentDrivenChangesAndHideWithoutRecordChangeNothing) {
    bound_page page;
    page.request(true, /*run=*/false);
    EXPECT_EQ(page.slot.pending, 0u);
    page.request(false);  // nothing saved: nothing to show
    EXPECT_TRUE(page.env.hidden_calls.empty());
    EXPECT_TRUE(page.env.shown_calls.empty());
}

TEST(CompanionSync, RequestsDuringARunFoldIntoItLatestWinning) {
    bound_page page;
    int reactions = 0;
    page.env.reaction = [&](int w, bool shown) {
        if (w == kLabel && !shown && reactions++ == 0) {
            // While the label is being hidden the list is hidden and shown again.
            page.request(false);
            page.request(true);
        }
    };
    page.request(true);
    EXPECT_FALSE(page.shown(kLabel));
    EXPECT_FALSE(page.shown(kBox));
    EXPECT_FALSE(page.shown(kSecond));
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
    page.request(false);
    EXPECT_TRUE(page.shown(kLabel));
    EXPECT_TRUE(page.shown(kBox));
    EXPECT_TRUE(page.shown(kSecond));
}

// The label toggles the list each time it changes, `toggles` times in all: each pass of the run
// therefore brings the next request. The first pass hides the label, so request k announces the
// list hidden for odd k and shown for even k.
struct toggling_page : bound_page {
    int toggles_left;
    int reactions = 0;

    explicit toggling_page(int toggles) : toggles_left(toggles) {
        env.reaction = [this](int w, bool shown) {
            if (w != kLabel) {
                return;
            }
            ++reactions;
            if (toggles_left > 0) {
                --toggles_left;
                request(shown);  // hidden label: the list is hidden next, and back
            }
        };
    }
};

struct chain_case {
    int toggles;
    bool list_shown_at_end;  // by the last request the run applied
    int label_changes;
};

void PrintTo(const chain_case& c, std::ostream* os) {
    *os << c.toggles << " toggles";
}

class RequestChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(RequestChain, AtMostEightRequestsAreApplied) {
    toggling_page page(GetParam().toggles);
    page.request(true);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
    EXPECT_EQ(page.reactions, GetParam().label_changes);
    // Companions are hidden exactly while the last applied request says the list is shown.
    const bool shown = GetParam().list_shown_at_end;
    EXPECT_EQ(page.shown(kLabel), !shown);
    EXPECT_EQ(page.shown(kSecond), !shown);
    EXPECT_EQ(page.slot.saved, shown ? 1u : 0u);
}

// The first request and seven answers fill the eight passes. The eighth answer (shown) arrives
// during the eighth pass and is dropped, so the companions stay as the seventh (hidden) left
// them; so is every later one.
INSTANTIATE_TEST_SUITE_P(Lengths, RequestChain,
                         ::testing::Values(chain_case{0, true, 1}, chain_case{1, false, 2},
                                           chain_case{2, true, 3}, chain_case{6, true, 7},
                                           chain_case{7, false, 8}, chain_case{8, false, 8},
                                           chain_case{9, false, 8}));

TEST(RequestChainBound, EndlessPingPongStopsAfterEightPasses) {
    toggling_page page(1000000);
    page.request(true);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
    // One label change per pass.
    EXPECT_EQ(kSyncPasses, 8);
    EXPECT_EQ(page.reactions, 8);
    // A later request starts a fresh run.
    page.toggles_left = 0;
    page.request(true);
    EXPECT_FALSE(page.shown(kLabel));
}

TEST(CompanionSync, ResetDuringARunStopsItWithoutWritingTheSlot) {
    bound_page page;
    page.env.reaction = [&](int w, bool) {
        if (w == kLabel) {
            reset_details_slot(page.slot);
        }
    };
    const std::uint32_t before = page.slot.generation;
    page.request(true);
    EXPECT_EQ(page.slot.generation, before + 1);
    EXPECT_EQ(page.slot.list, 0);
    EXPECT_EQ(page.slot.saved, 0u);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_TRUE(page.shown(kBox)) << "the run stopped after the label";
}

TEST(CompanionSync, DestroyedListEndsTheRunAndClearsItsFlags) {
    bound_page page;
    page.env.alive[kList] = false;
    page.request(true);
    EXPECT_TRUE(page.shown(kLabel));
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
}

TEST(CompanionSync, ResetAdvancesGenerationWithWrapAndClearsTheRest) {
    slot_t slot{};
    slot.generation = 0xFFFFFFFFu;
    slot.list = kList;
    slot.saved_bits = 7;
    slot.busy = 1;
    reset_details_slot(slot);
    EXPECT_EQ(slot.generation, 0u);
    EXPECT_EQ(slot.list, 0);
    EXPECT_EQ(slot.saved_bits, 0u);
    EXPECT_EQ(slot.busy, 0u);
}

}  // namespace
}  // namespace canvas
