#include "core/task_runtime.hpp"

#include <algorithm>

namespace bv::core {

namespace {

void run_quietly(std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // A task answers its caller itself; whatever escapes it must not end the worker.
    }
}

}  // namespace

TaskRuntime::TaskRuntime(const Clock& clock) : TaskRuntime(clock, Options{}) {}

TaskRuntime::TaskRuntime(const Clock& clock, Options options) : clock_(clock), options_(options) {
    options_.max_threads = std::max<std::size_t>(options_.max_threads, 1);
    if (options_.timer_thread) {
        timer_thread_ = std::thread([this] { timer_loop(); });
    }
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(timer_mutex_);
        timers_stopping_ = true;
    }
    timers_changed_.notify_all();
    if (timer_thread_.joinable()) {
        timer_thread_.join();
    }

    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    // Tasks may still spawn tasks while the queue drains, so collect until nothing is left.
    for (;;) {
        std::vector<std::thread> to_join;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, t] : workers_) {
                to_join.push_back(std::move(t));
            }
            workers_.clear();
            for (auto& t : retired_) {
                to_join.push_back(std::move(t));
            }
            retired_.clear();
        }
        if (to_join.empty()) {
            break;
        }
        for (auto& t : to_join) {
            t.join();
        }
    }
}

void TaskRuntime::spawn(std::function<void()> task) {
    hand_out(queue_, std::move(task), false);
}

void TaskRuntime::spawn_urgent(std::function<void()> task) {
    hand_out(urgent_, std::move(task), true);
}

void TaskRuntime::hand_out(Queue& into, std::function<void()> task, bool past_ceiling) {
    join_retired();
    std::lock_guard lock(mutex_);
    into.push_back(std::move(task));
    // Every waiting task needs an idle worker of its own; otherwise it gets a new one, up to the
    // ceiling unless it is urgent. Idle workers take urgent tasks first.
    const bool at_ceiling = !past_ceiling && workers_.size() >= options_.max_threads;
    if (urgent_.size() + queue_.size() <= idle_ || at_ceiling) {
        work_ready_.notify_one();
        return;
    }
    try {
        start_worker_locked();
    } catch (const std::system_error&) {
        // No thread to be had: the task waits for the next free worker, if there is one.
        if (workers_.empty()) {
            into.pop_back();
            throw;
        }
        work_ready_.notify_one();
    }
}

void TaskRuntime::start_worker_locked() {
    std::thread t([this] { worker_loop(); });
    const auto id = t.get_id();
    workers_.emplace(id, std::move(t));
}

void TaskRuntime::worker_loop() {
    std::unique_lock lock(mutex_);
    // The spawner registers this thread under the lock, so by the time the lock is ours the
    // handle is in `workers_`.
    const auto retire = [this] {
        auto self = workers_.find(std::this_thread::get_id());
        if (self != workers_.end()) {
            retired_.push_back(std::move(self->second));
            workers_.erase(self);
        }
    };
    for (;;) {
        // A worker started past the ceiling for an urgent task serves only urgent tasks; the
        // ceiling still holds for the others.
        const bool within_ceiling = workers_.size() <= options_.max_threads;
        if (!urgent_.empty() || (within_ceiling && !queue_.empty())) {
            auto& from = urgent_.empty() ? queue_ : urgent_;
            auto task = std::move(from.front());
            from.pop_front();
            ++running_;
            lock.unlock();
            run_quietly(task);
            task = nullptr;  // the task's captures go before the lock is taken again
            lock.lock();
            --running_;
            task_done_.notify_all();
            continue;
        }
        if (!within_ceiling) {
            retire();
            // A wake-up meant for a queued task goes on to a worker that may take it.
            work_ready_.notify_one();
            return;
        }
        if (stopping_) {
            return;  // the destructor joins this thread
        }
        ++idle_;
        const bool woken = work_ready_.wait_for(lock, options_.idle_retire, [&] {
            return !urgent_.empty() || !queue_.empty() || stopping_;
        });
        --idle_;
        if (!woken) {
            retire();
            return;
        }
    }
}

void TaskRuntime::join_retired() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(retired_);
    }
    for (auto& t : done) {
        t.join();
    }
}

bool TaskRuntime::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return task_done_.wait_for(lock, limit,
                               [&] { return urgent_.empty() && queue_.empty() && running_ == 0; });
}

std::size_t TaskRuntime::worker_count() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

std::size_t TaskRuntime::idle_worker_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

TimerId TaskRuntime::schedule_after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    TimerId id;
    {
        std::lock_guard lock(timer_mutex_);
        id = next_timer_++;
        timers_.emplace(clock_.monotonic() + delay, Timer{id, std::move(fn)});
    }
    timers_changed_.notify_all();
    return id;
}

bool TaskRuntime::cancel_timer(TimerId id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(timer_mutex_);
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [id](const auto& entry) { return entry.second.id == id; });
    if (it == timers_.end()) {
        return false;
    }
    dropped = std::move(it->second.fn);
    timers_.erase(it);
    return true;
}

std::vector<std::function<void()>> TaskRuntime::take_due_timers() {
    std::vector<std::function<void()>> due;
    std::lock_guard lock(timer_mutex_);
    const auto now = clock_.monotonic();
    while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second.fn));
        timers_.erase(timers_.begin());
    }
    return due;
}

std::size_t TaskRuntime::fire_due_timers() {
    auto due = take_due_timers();
    for (auto& fn : due) {
        run_quietly(fn);
    }
    return due.size();
}

void TaskRuntime::timer_loop() {
    std::unique_lock lock(timer_mutex_);
    while (!timers_stopping_) {
        if (timers_.empty()) {
            timers_changed_.wait(lock);
            continue;
        }
        const auto now = clock_.monotonic();
        const auto next = timers_.begin()->first;
        if (next > now) {
            timers_changed_.wait_for(lock, next - now);
            continue;
        }
        lock.unlock();
        // Each due timer runs as a task of its own, so one that waits delays no other.
        for (auto& fn : take_due_timers()) {
            try {
                spawn(fn);  // a copy: on failure the timer still has its function
            } catch (...) {
                // No thread could be had for it: run it here rather than lose it (a lost watchdog
                // would leave a failed load unnoticed), and keep the timer thread alive.
                run_quietly(fn);
            }
        }
        lock.lock();
    }
}

}  // namespace bv::core
