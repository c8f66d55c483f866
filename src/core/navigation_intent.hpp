// The one-use permission to hand one link to the operating system. The page asks for an intent
// on every trusted gesture; a later hand-off (by the page's own command or by the window's
// navigation handlers) must take it within 15 seconds. Only the newest intent counts, and any
// take, accepted or not, uses it up.
//
// The Desktop state keeps the slot behind a poisonable lock. The slot functions expect the
// caller to hold that lock; the overloads on `PendingNavigation` take it themselves, for one
// store or one take only, and answer none when the lock is poisoned.
#pragma once

#include <chrono>
#include <optional>

#include "util/clock.hpp"
#include "util/poisonable.hpp"
#include "util/uuid.hpp"

namespace bv::core {

inline constexpr std::chrono::seconds NAVIGATION_INTENT_TTL{15};

struct NavigationIntent {
    Uuid id;
    // On the monotonic clock; the intent is still good at this instant itself.
    std::chrono::nanoseconds deadline{};
};

using NavigationSlot = std::optional<NavigationIntent>;
using PendingNavigation = Poisonable<NavigationSlot>;

// A random version-4 id, due NAVIGATION_INTENT_TTL after now.
NavigationIntent new_navigation_intent(const Clock& clock);

// Stores a new intent in place of any pending one and answers its id.
Uuid arm_navigation_intent(NavigationSlot& slot, const Clock& clock);

// Empties the slot whatever the outcome. Accepted when an intent was pending, its deadline has
// not passed, and no id is presented (the window's handlers) or the presented id is the
// intent's own.
bool take_navigation_intent(NavigationSlot& slot, const std::optional<Uuid>& presented,
                            const Clock& clock);

// The same under the lock; none when the lock is poisoned (the slot is then left alone).
std::optional<Uuid> arm_navigation_intent(PendingNavigation& pending, const Clock& clock);
std::optional<bool> take_navigation_intent(PendingNavigation& pending,
                                           const std::optional<Uuid>& presented,
                                           const Clock& clock);

}  // namespace bv::core
