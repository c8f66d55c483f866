/*
 * Checks the one-shot gesture intent: arming stores a fresh random id with a deadline a fixed
 * lifetime ahead on the monotonic clock, and taking it succeeds only for that id or for no id
 * before the deadline, emptying the slot either way. A fake clock moves time exactly to the
 * deadline and one nanosecond past it. The lock-guarded form is checked to refuse both operations
 * once a holder has thrown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "fake_clock.hpp"
#include "core/navigation_intent.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;

enum class Presented { kNone, kOwn, kOther };

// The lifetime is 15 s here and the deadline is inclusive: a take at exactly 15 s succeeds, one at
// 15 s plus 1 ns fails, and a wrong id fails at once.
TEST(NavigationIntent, OneUseWithinItsLife) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds wait;
        Presented presented;
        bool accepted;
    };
    const Case cases[] = {
        {"own id at once", 0s, Presented::kOwn, true},
        {"no id (window handler)", 0s, Presented::kNone, true},
        {"another id", 0s, Presented::kOther, false},
        {"own id at the deadline", 15s, Presented::kOwn, true},
        {"no id at the deadline", 15s, Presented::kNone, true},
        {"own id just after", 15s + 1ns, Presented::kOwn, false},
        {"no id just after", 15s + 1ns, Presented::kNone, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        NavigationSlot slot;
        Uuid id = arm_navigation_intent(slot, clock);
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(slot->deadline, clock.monotonic() + NAVIGATION_INTENT_TTL);
        clock.advance(c.wait);
        std::optional<Uuid> presented;
        if (c.presented == Presented::kOwn)
            presented = id;
        if (c.presented == Presented::kOther)
            presented = uuid_v4();
        EXPECT_EQ(take_navigation_intent(slot, presented, clock), c.accepted);
        EXPECT_FALSE(slot.has_value());
        // Used up whatever the outcome.
        EXPECT_FALSE(take_navigation_intent(slot, id, clock));
    }
}

// Taking from an empty slot fails, and arming again replaces the stored id, so an older id is
// refused.
TEST(NavigationIntent, OnlyTheNewestCounts) {
    test::FakeClock clock;
    NavigationSlot slot;
    EXPECT_FALSE(take_navigation_intent(slot, std::nullopt, clock));

    Uuid first = arm_navigation_intent(slot, clock);
    clock.advance(10s);
    Uuid second = arm_navigation_intent(slot, clock);
    EXPECT_NE(first, second);
    // The high nibble of byte 6 holds the UUID version, 4 for a random id.
    EXPECT_EQ((second.bytes[6] >> 4), 4);
    EXPECT_FALSE(take_navigation_intent(slot, first, clock));

    // The refused take emptied the slot, so the newest id has to be armed again before it can be
    // taken.
    second = arm_navigation_intent(slot, clock);
    clock.advance(14s);  // 24 s after the first gesture, 14 s after the newest
    EXPECT_TRUE(take_navigation_intent(slot, second, clock));
}

TEST(NavigationIntent, GuardedSlotRefusesWhenPoisoned) {
    test::FakeClock clock;
    PendingNavigation pending;
    auto id = arm_navigation_intent(pending, clock);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(take_navigation_intent(pending, *id, clock), std::optional<bool>(true));
    EXPECT_EQ(take_navigation_intent(pending, *id, clock), std::optional<bool>(false));

    arm_navigation_intent(pending, clock);
    // Throwing while the guard is held poisons the lock as it unwinds; afterwards both operations
    // report no result instead of true or false.
    try {
        auto guard = pending.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(arm_navigation_intent(pending, clock).has_value());
    EXPECT_FALSE(take_navigation_intent(pending, std::nullopt, clock).has_value());
}

}  // namespace
}  // namespace bv::core
