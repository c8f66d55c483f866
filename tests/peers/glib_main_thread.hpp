// A user-interface thread for tests of code that runs on GLib's main loop: one thread running
// GLib's global default main context, as the program's GTK main thread does. Posted tasks run
// there in order, between whatever the loop dispatches.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "core/main_thread.hpp"

typedef struct _GMainLoop GMainLoop;

namespace bv::test {

class GlibMainThread final : public core::MainThread {
  public:
    // Starts the thread and returns once its loop runs.
    GlibMainThread();
    // Quits the loop (tasks not yet run are dropped) and joins.
    ~GlibMainThread() override;
    GlibMainThread(const GlibMainThread&) = delete;
    GlibMainThread& operator=(const GlibMainThread&) = delete;

    bool post(std::function<void()> task) override;
    bool is_current() const override;

  private:
    GMainLoop* loop_;
    // Shared with the tasks still queued, which may outlive this object.
    std::shared_ptr<std::atomic<bool>> accepting_ = std::make_shared<std::atomic<bool>>(true);
    std::thread thread_;
};

}  // namespace bv::test
