// A value behind a mutex that is poisoned for the rest of the process when a holder unwinds by
// exception. Expected failures are return values, so only a real fault can poison; after one, the
// guarded value may be half-changed and nobody may use it again.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace bv {

template <typename T>
class Poisonable {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

      private:
        friend class Poisonable;
        Guard(Poisonable* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner),
              lock_(std::move(lock)),
              exceptions_at_entry_(std::uncaught_exceptions()) {}

        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}

    // Waits for the lock; none when the value is poisoned (before or while waiting).
    std::optional<Guard> lock() {
        std::unique_lock<std::mutex> lk(mutex_);
        if (poisoned_.load())
            return std::nullopt;
        return Guard(this, std::move(lk));
    }

    bool is_poisoned() const noexcept { return poisoned_.load(); }
    // For tests and for code that detects a broken invariant without an exception.
    void poison() noexcept { poisoned_.store(true); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace bv
