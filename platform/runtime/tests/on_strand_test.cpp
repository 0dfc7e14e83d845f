/*
 * Runs tasks on a strand while their caller waits on a multi-threaded runtime: a stop must reach
 * the awaited task, a value must come back, and a stop racing the end must not make the task fail.
 * The spawned coroutine lambdas take what they need as parameters, which live in the coroutine
 * frame; captures would dangle once the temporary closure is gone.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "torvi/platform/on_strand.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"

namespace torvi::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OnStrand, StopReachesTheTaskWaitingOnTheOtherStrand) {
    Runtime runtime(Runtime::Options{.threads = 2, .blocking_threads = 1});
    auto strand = asio::make_strand(runtime.executor());
    std::atomic<bool> waiting = false;
    std::atomic<bool> continued = false;
    auto task = runtime.spawn([](auto on, std::atomic<bool>& w, std::atomic<bool>& c) -> Task<void> {
        co_await on_strand(on, [](std::atomic<bool>& started) -> Task<void> {
            // Set from inside the awaited task, so the cancel below comes only after that task has
            // begun to run.
            started = true;
            co_await sleep_for(1h);
        }(w));
        c = true;
    }(strand, waiting, continued));
    while (!waiting) std::this_thread::yield();
    task.cancel();
    EXPECT_EQ(task.join_blocking(), TaskOutcome::cancelled);
    EXPECT_FALSE(continued);
}

TEST(OnStrand, ValueComesBackToTheCaller) {
    Runtime runtime(Runtime::Options{.threads = 2, .blocking_threads = 1});
    auto strand = asio::make_strand(runtime.executor());
    const int value = runtime.block_on([](auto on) -> Task<int> {
        co_return co_await on_strand(on, []() -> Task<int> { co_return 7; }());
    }(strand));
    EXPECT_EQ(value, 7);
}

// A stop that lands while the awaited task is ending: the forwarded cancellation must find
// its handler alive whichever side gets there first. Under the address sanitizer a freed
// handler shows up within a few hundred rounds.
TEST(OnStrand, StopRacingTheEndOfTheAwaitedTaskTouchesNothingFreed) {
    Runtime runtime(Runtime::Options{.threads = 4, .blocking_threads = 1});
    auto strand = asio::make_strand(runtime.executor());
    std::size_t cancelled = 0;
    for (int round = 0; round < 3000; ++round) {
        auto task = runtime.spawn([](auto on) -> Task<void> {
            for (int step = 0; step < 4; ++step) {
                co_await on_strand(on, []() -> Task<void> {
                    // The post suspends the awaited task once, so it ends on a later resumption
                    // and not straight from its first call.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                }());
            }
        }(strand));
        // Yields 0 to 199 times, a range that 3000 rounds cover 15 times, so the stop lands at
        // different moments of the four steps.
        for (int spin = 0; spin < round % 200; ++spin) std::this_thread::yield();
        task.cancel();
        const TaskOutcome outcome = task.join_blocking();
        ASSERT_NE(outcome, TaskOutcome::failed);
        if (outcome == TaskOutcome::cancelled) ++cancelled;
    }
    // A round that completes is fine too, but if all of them did, the race was never tried.
    EXPECT_GT(cancelled, 0u) << "no stop met a running task";
}

}  // namespace
}  // namespace torvi::platform
