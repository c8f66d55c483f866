// A user-interface thread for tests: one thread running a queue of posted tasks, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/main_thread.hpp"

namespace bv::test {

class TestMainThread final : public core::MainThread {
  public:
    TestMainThread();
    // Runs what is queued, then joins.
    ~TestMainThread() override;

    bool post(std::function<void()> task) override;
    bool is_current() const override;

    // Refuses every later post, as a main loop that has ended does; queued tasks still run.
    void stop();
    // Waits until every task posted before this call has run.
    void drain();

  private:
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool accepting_ = true;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace bv::test
