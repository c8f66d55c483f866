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
// therefore brings the next request.
struct toggling_page : bound_page {
    int toggles_left;
    int reactions = 0;
    bool last_request = true;

    explicit toggling_page(int toggles) : toggles_left(toggles) {
        env.reaction = [this](int w, bool shown) {
            if (w != kLabel) {
                return;
            }
            ++reactions;
            if (toggles_left > 0) {
                --toggles_left;
                last_request = shown;  // hidden label: the list is hidden next, and back
                request(last_request);
            }
        };
    }
};

struct chain_case {
    int toggles;
};

void PrintTo(const chain_case& c, std::ostream* os) {
    *os << c.toggles << " toggles";
}

class RequestChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(RequestChain, CompanionsEndMatchingTheLastRequest) {
    toggling_page page(GetParam().toggles);
    page.request(true);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
    // The list is shown exactly when the last request said so; its companions then are hidden.
    EXPECT_EQ(page.shown(kLabel), !page.last_request);
    EXPECT_EQ(page.shown(kSecond), !page.last_request);
    EXPECT_EQ(page.slot.saved, page.last_request ? 1u : 0u);
}

// Seven toggles: requests arrive in passes 1..7. Eight: the last arrives during the eighth pass
// and is applied by the settling pass instead of being dropped.
INSTANTIATE_TEST_SUITE_P(Lengths, RequestChain,
                         ::testing::Values(chain_case{0}, chain_case{1}, chain_case{2},
                                           chain_case{7}, chain_case{8}));

TEST(RequestChainBound, EndlessPingPongStopsAfterTheSettlingPass) {
    toggling_page page(1000000);
    page.request(true);
    EXPECT_EQ(page.slot.busy, 0u);
    EXPECT_EQ(page.slot.pending, 0u);
    // One label change per pass: eight passes plus the settling one.
    EXPECT_EQ(page.reactions, kSyncPasses + 1);
    // A later request starts a fresh run.
    page.toggles_left = 0;
    page.request(false);
    EXPECT_TRUE(page.shown(kLabel));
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
