/*
 * Exercises TaskRuntime's worker pool, urgent spawning, idle retirement, survival after a throw,
 * draining on destruction and bounded idle waits, then run_blocking's mapping of results and
 * throws, and timers on a fake and a real clock. Most tests block tasks on one shared future and
 * poll with eventually, so each check waits on real threads instead of fixed sleeps. Every test
 * that blocks tasks releases them before the runtime leaves scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/task_runtime.hpp"
#include "fake_clock.hpp"
#include "util/poisonable.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;

// Checks pred first and only then the deadline, sleeping 2ms between tries, so a pred that becomes
// true just before the limit still counts; the default 5000ms allows roughly 2500 polls.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// With default options, 24 tasks hold their threads on one future, and a 25th must still run
// within 5s, so it cannot be queued behind them.
TEST(TaskRuntime, ATaskNeverWaitsBehindTasksThatBlock) {
    TaskRuntime runtime;
    std::promise<void> finger;
    // share() lets every lambda hold its own copy of the future; a plain std::future cannot be
    // copied into many tasks.
    auto finger_placed = finger.get_future().share();
    std::atomic<int> waiting{0};
    // Scans and session checks that wait for a finger or a slow answer.
    for (int i = 0; i < 24; ++i) {
        runtime.spawn([&waiting, finger_placed] {
            ++waiting;
            finger_placed.wait();
        });
    }
    // All 24 must be running before the next spawn, so that spawn happens while each earlier task
    // holds a thread.
    ASSERT_TRUE(eventually([&] { return waiting.load() == 24; }));

    std::promise<void> cancelled;
    auto cancel_ran = cancelled.get_future();
    runtime.spawn([&] { cancelled.set_value(); });
    EXPECT_EQ(cancel_ran.wait_for(5s), std::future_status::ready);

    // Unblocks the 24 tasks so they can end.
    finger.set_value();
}

// max_threads is 2, so the third ordinary task waits in the queue, while spawn_urgent must still
// run at once.
TEST(TaskRuntime, AnUrgentTaskStartsPastTheCeiling) {
    TaskRuntime::Options options;
    options.max_threads = 2;
    TaskRuntime runtime(system_clock(), options);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    // Two tasks take both threads; a third queues for one.
    for (int i = 0; i < 3; ++i) {
        runtime.spawn([&, released] {
            ++started;
            released.wait();
        });
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));

    std::promise<void> urgent;
    auto urgent_ran = urgent.get_future();
    runtime.spawn_urgent([&] { urgent.set_value(); });
    EXPECT_EQ(urgent_ran.wait_for(5s), std::future_status::ready);
    // Still 2: the urgent task ran without letting the queued third task start.
    EXPECT_EQ(started.load(), 2);

    release.set_value();
    // After release, the queued task gets a thread, and idle is reached only once all three have
    // ended.
    EXPECT_TRUE(runtime.wait_until_idle(5s));
    EXPECT_EQ(started.load(), 3);
}

// idle_retire of 200ms sets how long a worker with no work stays before it exits.
TEST(TaskRuntime, AnIdleWorkerIsReusedAndRetiresLater) {
    TaskRuntime::Options options;
    options.idle_retire = 200ms;
    TaskRuntime runtime(system_clock(), options);

    std::promise<void> first;
    runtime.spawn([&] { first.set_value(); });
    first.get_future().wait();
    // Once the first task returns, its worker stays as an idle one.
    ASSERT_TRUE(eventually([&] { return runtime.idle_worker_count() == 1; }));

    std::promise<void> second;
    runtime.spawn([&] { second.set_value(); });
    second.get_future().wait();
    // The second task reused that idle worker rather than starting another.
    EXPECT_EQ(runtime.worker_count(), 1u);

    // With no work for longer than idle_retire the worker exits; the 5s limit of eventually is far
    // above 200ms.
    EXPECT_TRUE(eventually([&] { return runtime.worker_count() == 0; }));

    // A retired pool grows again on demand.
    std::promise<void> third;
    runtime.spawn([&] { third.set_value(); });
    EXPECT_EQ(third.get_future().wait_for(5s), std::future_status::ready);
}

// With max_threads 1, the second task can only run on the same worker that saw the throw.
TEST(TaskRuntime, AThrowingTaskLeavesTheRuntimeWorking) {
    TaskRuntime::Options options;
    options.max_threads = 1;
    TaskRuntime runtime(system_clock(), options);
    runtime.spawn([] { throw std::runtime_error("fault"); });
    std::promise<void> after;
    runtime.spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

// The scope ends right after sixteen spawns on one thread, so ran reaches 16 only if destruction
// runs the queued tasks instead of dropping them.
TEST(TaskRuntime, DestructionRunsEveryQueuedTask) {
    std::atomic<int> ran{0};
    {
        TaskRuntime::Options options;
        options.max_threads = 1;
        TaskRuntime runtime(system_clock(), options);
        for (int i = 0; i < 16; ++i) {
            runtime.spawn([&] {
                std::this_thread::sleep_for(1ms);
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran.load(), 16);
}

// What the program's exit relies on: a bounded wait that tells whether every task ended.
TEST(TaskRuntime, WaitUntilIdleIsBoundedAndSeesTasksEnd) {
    TaskRuntime runtime;
    // With nothing spawned, a zero timeout already reports idle.
    EXPECT_TRUE(runtime.wait_until_idle(std::chrono::milliseconds(0)));
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime.spawn([released] { released.wait(); });
    const auto start = std::chrono::steady_clock::now();
    // A blocked task makes the 100ms wait fail, and the 5s bound shows it returned instead of
    // waiting for the task.
    EXPECT_FALSE(runtime.wait_until_idle(std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    release.set_value();
    EXPECT_TRUE(runtime.wait_until_idle(std::chrono::seconds(10)));
}

// run_blocking passes a std::expected value or error through unchanged, wraps a plain return so
// plain->value() reads it, and turns any throw into the join sentence.
TEST(RunBlocking, PassesResultsAndTurnsAThrowIntoTheJoinSentence) {
    const std::string join = "The scan was interrupted.";

    auto value = run_blocking([]() -> std::expected<int, std::string> { return 3; }, join);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 3);

    auto own_error = run_blocking(
        []() -> std::expected<int, std::string> {
            return std::unexpected("The fingerprint scan timed out. Try again when ready.");
        },
        join);
    ASSERT_FALSE(own_error);
    EXPECT_EQ(own_error.error(), "The fingerprint scan timed out. Try again when ready.");

    auto plain = run_blocking([] { return std::optional<std::string>("dark"); }, join);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->value(), "dark");

    // Unary + turns each captureless lambda into a function pointer, so both share one type in the
    // initializer list; one throws a std::exception, the other an int.
    for (auto thrown : {+[] { throw std::runtime_error("driver fault"); }, +[] { throw 17; }}) {
        auto failed = run_blocking(thrown, join);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), join);
    }
}

// The throw happens while the Poisonable lock is held after a partial write.
TEST(RunBlocking, AJobThatThrowsWhileHoldingALockPoisonsIt) {
    Poisonable<int> store(0);
    auto r = run_blocking(
        [&]() -> std::expected<void, std::string> {
            auto held = store.lock();
            **held = 1;
            throw std::runtime_error("half written");
        },
        "Reader enrollment was interrupted.");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Reader enrollment was interrupted.");
    // The lock now yields no value: the store stays poisoned.
    EXPECT_FALSE(store.lock().has_value());
}

// timer_thread off and a FakeClock mean timers fire only when fire_due_timers is called, which
// returns how many fired.
TEST(Timers, FireAtTheirDeadlineInOrderUnlessCancelled) {
    test::FakeClock clock;
    TaskRuntime::Options options;
    options.timer_thread = false;
    TaskRuntime runtime(clock, options);

    std::vector<std::string> fired;
    runtime.schedule_after(15s, [&] { fired.push_back("watchdog"); });
    runtime.schedule_after(200ms, [&] { fired.push_back("poll"); });
    const TimerId dropped = runtime.schedule_after(1s, [&] { fired.push_back("cancelled"); });
    EXPECT_TRUE(runtime.cancel_timer(dropped));
    // The second cancel finds nothing, since the first already removed the timer.
    EXPECT_FALSE(runtime.cancel_timer(dropped));

    clock.advance(199ms);
    EXPECT_EQ(runtime.fire_due_timers(), 0u);
    clock.advance(1ms);
    // At exactly 200ms the poll timer is due, so a deadline equal to now counts as reached.
    EXPECT_EQ(runtime.fire_due_timers(), 1u);
    clock.advance(14'799ms);
    // Now at 14,999ms in total, one millisecond short of the 15s watchdog.
    EXPECT_EQ(runtime.fire_due_timers(), 0u);
    clock.advance(20s);
    EXPECT_EQ(runtime.fire_due_timers(), 1u);
    EXPECT_EQ(fired, (std::vector<std::string>{"poll", "watchdog"}));
}

// A default runtime runs its own timer thread, so a timer fires without any fire_due_timers call.
TEST(Timers, TheTimerThreadFiresOnTheRealClock) {
    TaskRuntime runtime;
    std::promise<void> fired;
    runtime.schedule_after(20ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace bv::core
