/*
 * Implements the real clock. Wall time comes from `system_clock`, cast down to whole seconds or
 * milliseconds, and monotonic time from `steady_clock`.
 */
#include "util/clock.hpp"

namespace bv {

std::int64_t SystemClock::unix_seconds() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::unix_millis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::nanoseconds SystemClock::monotonic() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// A function-local static, built on the first call and shared by every caller.
const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace bv
