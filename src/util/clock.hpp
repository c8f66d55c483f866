// Injectable clocks. Every rule with a time edge reads time through a Clock, so tests move time
// by hand instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>

namespace bv {

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall clock, Unix time.
    virtual std::int64_t unix_seconds() const = 0;
    virtual std::int64_t unix_millis() const = 0;
    // Monotonic time since an arbitrary start; never goes back.
    virtual std::chrono::nanoseconds monotonic() const = 0;
};

class SystemClock final : public Clock {
  public:
    std::int64_t unix_seconds() const override;
    std::int64_t unix_millis() const override;
    std::chrono::nanoseconds monotonic() const override;
};

// The process-wide real clock.
const Clock& system_clock();

}  // namespace bv
