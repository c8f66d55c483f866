/*
 * Runs posted tasks one at a time, in posting order, on a thread of its own. A mutex-guarded deque
 * and a condition variable are shared by post, drain and the loop. The destructor refuses new
 * posts, lets the queue run empty and then joins.
 */
#include "test_main_thread.hpp"

#include <future>
#include <utility>

namespace bv::test {

TestMainThread::TestMainThread() : thread_([this] { loop(); }) {}

TestMainThread::~TestMainThread() {
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool TestMainThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) {
            return false;
        }
        queue_.push_back(std::move(task));
    }
    changed_.notify_all();
    return true;
}

bool TestMainThread::is_current() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void TestMainThread::stop() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
}

void TestMainThread::drain() {
    std::promise<void> done;
    auto ran = done.get_future();
    {
        std::lock_guard lock(mutex_);
        // drain skips the accepting_ check, so it still works after stop. The loop sets the
        // promise only after every earlier task has run.
        queue_.push_back([&done] { done.set_value(); });
    }
    changed_.notify_all();
    ran.wait();
}

void TestMainThread::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
        // Only an empty queue ends the loop, so tasks queued before ending_ was set still run.
        if (queue_.empty()) {
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        // The task is released before the lock is taken again, so whatever it captured is
        // destroyed outside the mutex.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace bv::test
