/*
 * Creates, stores and takes one-use navigation intents on the monotonic clock. Arming overwrites
 * the slot with a fresh id and deadline, and taking empties the slot before judging it. Each lock
 * overload wraps exactly one arm or one take and answers none when the lock is poisoned.
 */
#include "core/navigation_intent.hpp"

#include <utility>

namespace bv::core {

NavigationIntent new_navigation_intent(const Clock& clock) {
    std::chrono::nanoseconds now = clock.monotonic();
    return NavigationIntent{uuid_v4(), now + NAVIGATION_INTENT_TTL};
}

Uuid arm_navigation_intent(NavigationSlot& slot, const Clock& clock) {
    slot = new_navigation_intent(clock);
    return slot->id;
}

bool take_navigation_intent(NavigationSlot& slot, const std::optional<Uuid>& presented,
                            const Clock& clock) {
    std::chrono::nanoseconds now = clock.monotonic();
    // The slot is emptied first, so an expired, mismatched or accepted take uses up the intent
    // alike, and a second take right after always fails.
    NavigationSlot intent = std::exchange(slot, std::nullopt);
    // The comparison is strict: a take at exactly the deadline instant is still accepted.
    if (!intent || intent->deadline < now)
        return false;
    return !presented || *presented == intent->id;
}

std::optional<Uuid> arm_navigation_intent(PendingNavigation& pending, const Clock& clock) {
    auto guard = pending.lock();
    if (!guard)
        return std::nullopt;
    return arm_navigation_intent(**guard, clock);
}

std::optional<bool> take_navigation_intent(PendingNavigation& pending,
                                           const std::optional<Uuid>& presented,
                                           const Clock& clock) {
    auto guard = pending.lock();
    if (!guard)
        return std::nullopt;
    return take_navigation_intent(**guard, presented, clock);
}

}  // namespace bv::core
