// The runtime that command tasks, blocking jobs and timers run on.
//
// Promises:
// - `spawn` gives every task a thread at once: an idle worker when one is free, else a new one
//   (up to a high ceiling, beyond which tasks queue for the next free worker). Workers that stay
//   idle retire. Nothing a task throws escapes into the runtime.
// - `spawn_urgent` never queues behind other tasks: past the ceiling it still starts a worker
//   (which then serves only urgent tasks, so the ceiling holds for the rest), and a free worker
//   takes urgent tasks first. It is for what stops other tasks (a cancel): however many tasks
//   wait, the stop reaches them.
// - `run_blocking` runs a job on the calling task's own thread and turns anything the job throws
//   into the caller's one "…was interrupted." sentence; `block_on` is a direct call. A command's
//   task already owns its thread, so waiting in a job starves nobody.
// - Timers read an injected clock. With the real clock a timer thread starts each due timer as a
//   task; with a fake clock (no timer thread) tests move the clock and call `fire_due_timers`.
// - Destruction stops the timers, lets every queued and running task finish, and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace bv::core {

using TimerId = std::uint64_t;

class TaskRuntime {
  public:
    struct Options {
        // A worker idle this long ends.
        std::chrono::milliseconds idle_retire{30'000};
        // Beyond this many workers, tasks queue for the next free one.
        std::size_t max_threads = 256;
        // Start a thread that fires timers as the clock reaches them. Off for fake clocks.
        bool timer_thread = true;
    };

    explicit TaskRuntime(const Clock& clock = system_clock());
    TaskRuntime(const Clock& clock, Options options);
    ~TaskRuntime();

    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    void spawn(std::function<void()> task);
    // Starts `task` at once, whatever the ceiling and however many tasks are queued.
    void spawn_urgent(std::function<void()> task);

    // Runs `fn` once `delay` has passed on the clock's monotonic time.
    TimerId schedule_after(std::chrono::nanoseconds delay, std::function<void()> fn);
    // False when the timer already fired or was cancelled.
    bool cancel_timer(TimerId id);
    // Runs every timer that is due now on the calling thread, earliest first; returns how many.
    std::size_t fire_due_timers();

    // Waits until no task is queued or running, at most `limit`; false when time ran out. Timers
    // not yet due do not count.
    bool wait_until_idle(std::chrono::milliseconds limit);

    // Observers for tests.
    std::size_t worker_count() const;
    std::size_t idle_worker_count() const;

  private:
    struct Timer {
        TimerId id;
        std::function<void()> fn;
    };

    using Queue = std::deque<std::function<void()>>;
    // Queues the task in `into` and makes sure a worker will take it.
    void hand_out(Queue& into, std::function<void()> task, bool past_ceiling);
    void worker_loop();
    void timer_loop();
    void start_worker_locked();
    void join_retired();
    std::vector<std::function<void()>> take_due_timers();

    const Clock& clock_;
    Options options_;

    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable task_done_;
    std::size_t running_ = 0;
    Queue queue_;
    // Taken before `queue_`.
    Queue urgent_;
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread> retired_;
    std::size_t idle_ = 0;
    bool stopping_ = false;

    std::mutex timer_mutex_;
    std::condition_variable timers_changed_;
    std::multimap<std::chrono::nanoseconds, Timer> timers_;
    TimerId next_timer_ = 1;
    bool timers_stopping_ = false;
    std::thread timer_thread_;
};

namespace detail {

template <typename R>
struct BlockingResult {
    using type = std::expected<R, std::string>;
};
template <typename T>
struct BlockingResult<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
};

}  // namespace detail

// The result of `run_blocking(job, …)`: the job's own std::expected<T, std::string>, or its plain
// value R wrapped as std::expected<R, std::string>.
template <typename F>
using BlockingResultOf = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;

// Runs a blocking job and returns its result; when the job throws, `join_sentence` instead. Locks
// the job held while throwing are poisoned by their own guards.
template <typename F>
BlockingResultOf<F> run_blocking(F&& job, std::string_view join_sentence) {
    using R = std::invoke_result_t<F&>;
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return {};
        } else {
            return job();
        }
    } catch (...) {
        return std::unexpected(std::string(join_sentence));
    }
}

// Waits for asynchronous work from inside a blocking job: a plain call, since every await in this
// program is already a blocking call on the task's own thread.
template <typename F>
decltype(auto) block_on(F&& fn) {
    return std::forward<F>(fn)();
}

}  // namespace bv::core
