// A clock that moves only when a test moves it. Thread-safe.
#pragma once

#include <atomic>

#include "util/clock.hpp"

namespace bv::test {

class FakeClock final : public Clock {
  public:
    explicit FakeClock(std::int64_t unix_millis = 1'765'000'000'000) : millis_(unix_millis) {}

    std::int64_t unix_seconds() const override { return millis_.load() / 1000; }
    std::int64_t unix_millis() const override { return millis_.load(); }
    std::chrono::nanoseconds monotonic() const override {
        return std::chrono::nanoseconds(mono_ns_.load());
    }

    // Wall time moves by whole milliseconds, truncated, while monotonic time takes the full
    // duration. Advancing 1500 microseconds adds 1 ms and 1,500,000 ns, so repeated
    // sub-millisecond steps never move wall time.
    void advance(std::chrono::nanoseconds d) {
        millis_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        mono_ns_ += d.count();
    }
    // Moves wall time alone and leaves monotonic time as it is.
    void set_unix_millis(std::int64_t ms) { millis_ = ms; }

  private:
    std::atomic<std::int64_t> millis_;
    std::atomic<std::int64_t> mono_ns_{1'000'000'000};
};

}  // namespace bv::test
