#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "core/main_thread.hpp"
#include "test_main_thread.hpp"

namespace bv::core {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadCall, FromAWorkerRunsOnTheUiThreadAndReturnsItsValue) {
    test::TestMainThread main;
    std::atomic<bool> ran_on_main{false};
    auto r = invoke_on_main(main, [&] {
        ran_on_main = main.is_current();
        return std::string("https://example.invalid/");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "https://example.invalid/");
    EXPECT_TRUE(ran_on_main);

    int calls = 0;
    auto v = invoke_on_main(main, [&] { ++calls; });
    EXPECT_TRUE(v);
    EXPECT_EQ(calls, 1);
}

TEST(MainThreadCall, OnTheUiThreadCallsDirectlyWithoutWaiting) {
    test::TestMainThread main;
    std::promise<std::expected<int, MainCallError>> answer;
    auto got = answer.get_future();
    // A handler already on the UI thread: posting and waiting here would deadlock.
    main.post([&] {
        answer.set_value(invoke_on_main(
            main, [] { return 7; }, 60s));
    });
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    auto r = got.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
}

TEST(MainThreadCall, ATimedOutCallNeverRunsLate) {
    test::TestMainThread main;
    std::promise<void> release;
    auto released = release.get_future().share();
    main.post([released] { released.wait(); });  // the UI thread is busy

    std::atomic<bool> acted{false};
    auto r = invoke_on_main(
        main, [&] { acted = true; }, 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MainCallError::timed_out);

    release.set_value();
    main.drain();  // the abandoned call has had every chance to run
    EXPECT_FALSE(acted);
}

TEST(MainThreadCall, AnAnswerAfterTheWaiterGaveUpIsDropped) {
    test::TestMainThread main;
    std::optional<MainReply<std::string>> kept;  // only touched on the UI thread
    // The call starts at once but its answer never comes in time.
    auto r = call_on_main<std::string>(
        main, [&](MainReply<std::string> reply) { kept.emplace(std::move(reply)); }, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MainCallError::timed_out);

    // The toolkit's callback answers long after; nobody is waiting and nothing breaks.
    bool answered_late = false;
    main.post([&] {
        if (kept) {
            (*kept)("late cookie list");
            kept.reset();
            answered_late = true;
        }
    });
    main.drain();
    EXPECT_TRUE(answered_late);
}

TEST(MainThreadCall, FailsAtOnceWhenNoAnswerCanCome) {
    struct Case {
        const char* name;
        bool loop_ended;
        bool reply_dropped;
    };
    for (const Case& c : {Case{"loop ended", true, false}, Case{"reply dropped", false, true}}) {
        SCOPED_TRACE(c.name);
        test::TestMainThread main;
        if (c.loop_ended) {
            main.stop();
        }
        const auto started = std::chrono::steady_clock::now();
        auto r = call_on_main<int>(
            main, [](MainReply<int>) { /* the answer is lost */ }, 30s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), MainCallError::unavailable);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
}

TEST(MainThreadCall, AnAsynchronousAnswerFromALaterCallbackIsAwaited) {
    test::TestMainThread main;
    auto r = call_on_main<int>(
        main,
        [&](MainReply<int> reply) {
            // As a toolkit callback would: the answer comes from a later turn of the loop.
            main.post([reply] { reply(42); });
        },
        10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
}

}  // namespace
}  // namespace bv::core
