/*
 * Runs GLib's default main context on a thread of its own. Each posted task is wrapped together
 * with a shared accepting flag, so a task still queued once the object is gone is dropped instead
 * of run.
 */
#include "glib_main_thread.hpp"

#include <glib.h>

#include <future>
#include <utility>

namespace bv::test {
namespace {

struct Posted {
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> accepting;
};

// Runs the task only while still accepting. Returning G_SOURCE_REMOVE makes the source fire once,
// and GLib then calls `free_posted` to delete the wrapper.
gboolean run_posted(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (posted->accepting->load()) {
        posted->task();
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

GlibMainThread::GlibMainThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, &running] {
        // This idle source fulfils the promise once the loop dispatches. Capturing `running` by
        // reference is sound because the constructor waits on it.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<std::promise<void>*>(data)->set_value();
                return G_SOURCE_REMOVE;
            },
            &running, nullptr);
        g_main_loop_run(loop_);
    });
    started.wait();
}

GlibMainThread::~GlibMainThread() {
    // The flag is cleared before quitting, so any posted task dispatched from here on is skipped.
    accepting_->store(false);
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
}

bool GlibMainThread::post(std::function<void()> task) {
    if (!accepting_->load()) {
        return false;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(task), accepting_},
                    free_posted);
    return true;
}

bool GlibMainThread::is_current() const {
    return std::this_thread::get_id() == thread_.get_id();
}

}  // namespace bv::test
