// Calls onto the user-interface thread. Everything that touches the window toolkit runs there: a
// worker posts the call and waits, never longer than a fixed bound; the UI thread itself calls
// directly and never waits on a worker.
//
// Promises: a posted call that has not started when its waiter gives up never starts (it checks a
// flag first), so a timed-out call never acts late; an answer that arrives after its waiter gave
// up lands in shared state and is dropped. A call the UI thread cannot take (its loop has ended)
// fails at once instead of waiting out the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace bv::core {

// The UI thread's side of the port. The shell implements it with the toolkit's main loop.
class MainThread {
  public:
    virtual ~MainThread() = default;
    // Queues `task` to run on the UI thread. False when the loop no longer takes tasks (the task
    // is then destroyed without running).
    virtual bool post(std::function<void()> task) = 0;
    // True on the UI thread itself.
    virtual bool is_current() const = 0;
};

// How long a worker waits for the UI thread.
inline constexpr std::chrono::milliseconds kMainThreadWaitLimit{10'000};

enum class MainCallError {
    timed_out,    // the UI thread did not answer within the bound
    unavailable,  // the UI thread took no call, or the call ended without an answer
};

namespace detail {

template <typename T>
struct MainCallState {
    enum Phase { pending, started, abandoned };

    std::mutex mutex;
    std::condition_variable answered;
    std::optional<T> value;
    bool lost = false;  // every reply was dropped without an answer
    std::atomic<int> phase{pending};

    void settle(T v) {
        std::lock_guard lock(mutex);
        if (!value && !lost) {
            value.emplace(std::move(v));
        }
        answered.notify_all();
    }
    void lose() {
        std::lock_guard lock(mutex);
        if (!value) {
            lost = true;
        }
        answered.notify_all();
    }
};

// Shared by every copy of a reply; when the last copy goes without an answer, the waiter learns
// at once that none will come.
template <typename T>
struct ReplyToken {
    explicit ReplyToken(std::shared_ptr<MainCallState<T>> s) : state(std::move(s)) {}
    ReplyToken(const ReplyToken&) = delete;
    ReplyToken& operator=(const ReplyToken&) = delete;
    ~ReplyToken() {
        if (!answered.load()) {
            state->lose();
        }
    }

    std::shared_ptr<MainCallState<T>> state;
    std::atomic<bool> answered{false};
};

}  // namespace detail

// Hands the answer of a main-thread call back to its waiter. Copyable, so it can ride in a
// toolkit callback; only the first answer counts, and an answer after the waiter gave up is
// dropped.
template <typename T>
class MainReply {
  public:
    explicit MainReply(std::shared_ptr<detail::ReplyToken<T>> token) : token_(std::move(token)) {}

    void operator()(T value) const {
        if (!token_->answered.exchange(true)) {
            token_->state->settle(std::move(value));
        }
    }

  private:
    std::shared_ptr<detail::ReplyToken<T>> token_;
};

// Starts `start` on the UI thread and waits up to `limit` for the answer it gives through its
// reply, which may come later from a toolkit callback. On the UI thread itself `start` runs at once
// and only an answer given during that call counts (the UI thread never waits): none gives
// `unavailable`.
template <typename T>
std::expected<T, MainCallError> call_on_main(
    MainThread& main, std::function<void(MainReply<T>)> start,
    std::chrono::milliseconds limit = kMainThreadWaitLimit) {
    using State = detail::MainCallState<T>;
    using Token = detail::ReplyToken<T>;
    auto state = std::make_shared<State>();

    if (main.is_current()) {
        {
            auto token = std::make_shared<Token>(state);
            state->phase.store(State::started);
            start(MainReply<T>(token));
        }
        std::lock_guard lock(state->mutex);
        if (state->value) {
            return std::move(*state->value);
        }
        // An answer still to come has nobody to take it.
        state->phase.store(State::abandoned);
        return std::unexpected(MainCallError::unavailable);
    }

    auto token = std::make_shared<Token>(state);
    const bool posted = main.post([state, token, start = std::move(start)]() mutable {
        int expected = State::pending;
        if (!state->phase.compare_exchange_strong(expected, State::started)) {
            return;  // the waiter gave up before this ran: do nothing, late or not
        }
        start(MainReply<T>(std::move(token)));
    });
    token.reset();
    if (!posted) {
        return std::unexpected(MainCallError::unavailable);
    }

    std::unique_lock lock(state->mutex);
    const bool done =
        state->answered.wait_for(lock, limit, [&] { return state->value || state->lost; });
    if (!done) {
        // A call that has not started sees this and never runs; one that has started answers
        // into `state`, which nobody reads any more.
        state->phase.store(State::abandoned);
        return std::unexpected(MainCallError::timed_out);
    }
    if (state->value) {
        return std::move(*state->value);
    }
    return std::unexpected(MainCallError::unavailable);
}

// Runs `fn` on the UI thread and returns its value: directly when already there, else posted and
// waited for up to `limit`.
template <typename F>
auto invoke_on_main(MainThread& main, F fn, std::chrono::milliseconds limit = kMainThreadWaitLimit)
    -> std::expected<std::invoke_result_t<F&>, MainCallError> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        if (main.is_current()) {
            fn();
            return {};
        }
        auto r = call_on_main<bool>(
            main,
            [fn = std::move(fn)](MainReply<bool> reply) mutable {
                fn();
                reply(true);
            },
            limit);
        if (!r) {
            return std::unexpected(r.error());
        }
        return {};
    } else {
        if (main.is_current()) {
            return fn();
        }
        return call_on_main<R>(
            main, [fn = std::move(fn)](MainReply<R> reply) mutable { reply(fn()); }, limit);
    }
}

}  // namespace bv::core
