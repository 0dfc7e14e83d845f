/*
 * Checks how tasks end: by completing, failing, being stopped, timing out, losing to a faster task
 * or still waiting when their runtime is destroyed. The usual pattern spawns a coroutine that
 * refers to flags and notifiers in the test body, waits until it reaches a known point, cancels
 * it, joins it, and only then reads the flags. The join also keeps the test body from returning
 * while the task can still use its locals. Destructors set the flags that prove unwinding;
 * statements after an await set those that must stay false.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "torvi/platform/first_of.h"
#include "torvi/platform/notify.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/try_lock.h"
#include "torvi/platform/watch.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;

class Tasks : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no runtime is shared between tests. The
    // body's locals die before this member, so a task that refers to them must have ended before
    // the body returns.
    Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 2}};
};

// What a stopped task must not leave behind: the effect after its await, and the lock it held.
struct Effects {
    TryLock lock;
    std::atomic<bool> started = false;
    std::atomic<bool> written = false;
};

// Each waits on something that never comes by itself.
enum class AwaitPoint { notification, sleep, semaphore, watch, nested_task };

// The reference parameters stay references in the coroutine frame, so the caller must keep the
// objects alive until this task ends.
Task<void> wait_at(AwaitPoint point, Notify& never, Semaphore& empty, WatchReceiver<int>& quiet) {
    switch (point) {
        case AwaitPoint::notification: co_await never.wait(); break;
        case AwaitPoint::sleep: co_await sleep_for(1h); break;
        case AwaitPoint::semaphore: (void)co_await empty.acquire(); break;
        case AwaitPoint::watch: (void)co_await quiet.changed(); break;
        // Recurses once, with notification, so a stop has to pass through one more coroutine frame
        // to reach the actual wait.
        case AwaitPoint::nested_task: co_await wait_at(AwaitPoint::notification, never, empty, quiet); break;
    }
}

TEST_F(Tasks, StoppedTaskLeavesNoPartialEffect) {
    for (auto point : {AwaitPoint::notification, AwaitPoint::sleep, AwaitPoint::semaphore,
                       AwaitPoint::watch, AwaitPoint::nested_task}) {
        SCOPED_TRACE(static_cast<int>(point));
        Effects effects;
        Notify never;
        Semaphore empty(0);
        WatchSender<int> sender(0);
        auto quiet = sender.subscribe();
        auto task = runtime.spawn([](AwaitPoint p, Effects& e, Notify& n, Semaphore& s,
                                     WatchReceiver<int>& w) -> Task<void> {
            auto guard = e.lock.try_lock();
            if (!guard) co_return;
            // Set only after the lock is taken: once the test sees it, the lock is known to be
            // held, which gives the later locked() check its meaning.
            e.started = true;
            co_await wait_at(p, n, s, w);
            e.written = true;
        }(point, effects, never, empty, quiet));
        while (!effects.started) std::this_thread::yield();

        task.cancel();
        EXPECT_EQ(task.join_blocking(), TaskOutcome::cancelled);
        EXPECT_FALSE(effects.written);
        EXPECT_FALSE(effects.lock.locked()) << "the guard is released as the task unwinds";
        // A permit or notification arriving later reaches nobody and breaks nothing.
        never.notify();
        // The notification is still there to take, so the stopped waiter did not consume it.
        EXPECT_TRUE(never.try_take());
    }
}

TEST_F(Tasks, StopFromAnotherTaskWaitsForTheEnd) {
    Notify never;
    std::atomic<bool> unwound = false;
    auto victim = runtime.spawn([](Notify& n, std::atomic<bool>& done) -> Task<void> {
        // A destructor sets the flag because nothing after the wait runs once the task is
        // cancelled.
        struct SetOnExit {
            std::atomic<bool>& flag;
            ~SetOnExit() { flag = true; }
        } on_exit{done};
        co_await n.wait();
    }(never, unwound));
    // The stop is awaited inside a second task and yields the victim's outcome; the flag checked
    // afterwards must already be set by then.
    auto outcome = runtime.block_on([](TaskHandle& h) -> Task<TaskOutcome> {
        co_return co_await h.stop();
    }(victim));
    EXPECT_EQ(outcome, TaskOutcome::cancelled);
    EXPECT_TRUE(unwound);
}

TEST_F(Tasks, OutcomesTellCompletionFromFailure) {
    auto completed = runtime.spawn([]() -> Task<void> { co_return; }());
    auto failed = runtime.spawn([]() -> Task<void> {
        throw std::runtime_error("broken");
        // Never reached, but it makes the lambda a coroutine; without it the throw would leave the
        // call itself, in the test body, before any task existed.
        co_return;
    }());
    EXPECT_EQ(completed.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(failed.join_blocking(), TaskOutcome::failed);
    EXPECT_THROW(runtime.block_on([]() -> Task<int> {
        throw std::runtime_error("broken");
        co_return 0;
    }()),
                 std::runtime_error);
}

TEST_F(Tasks, BlockingWorkRunsOffTheTaskThreadsAndReturns) {
    auto result = runtime.block_on([]() -> Task<std::expected<std::thread::id, std::string>> {
        co_return co_await run_blocking<std::thread::id>(
            [] { return std::this_thread::get_id(); }, "The work could not finish.");
    }());
    ASSERT_TRUE(result);
    EXPECT_NE(*result, std::this_thread::get_id());
}

TEST_F(Tasks, BlockingWorkWithoutAResultGivesTheFallbackSentence) {
    auto result = runtime.block_on([]() -> Task<std::expected<int, std::string>> {
        // The exception's own text, "lost", does not come through; the caller gets the sentence
        // given as the second argument.
        co_return co_await run_blocking<int>([]() -> int { throw std::runtime_error("lost"); },
                                             "The pending connection could not be read.");
    }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The pending connection could not be read.");
}

TEST_F(Tasks, StoppedWhileBlockingWorkRunsTheWorkStillFinishes) {
    Notify work_started;
    std::atomic<bool> release = false;
    std::atomic<bool> work_done = false;
    std::atomic<bool> continued = false;
    auto task = runtime.spawn([](Notify& s, std::atomic<bool>& r, std::atomic<bool>& d,
                                 std::atomic<bool>& c) -> Task<void> {
        // The work's captures refer, through the reference parameters, to locals of the test, so
        // they stay usable after the cancelled coroutine's frame is gone.
        auto result = co_await run_blocking<void>(
            [&] {
                s.notify();
                while (!r) std::this_thread::sleep_for(1ms);
                d = true;
            },
            "The work could not finish.");
        c = true;
    }(work_started, release, work_done, continued));
    // Waits until the work is running on its thread, so the cancel cannot come before it has
    // begun.
    runtime.block_on(work_started.wait());
    task.cancel();
    // The work still loops on its release flag here, so the join can return only if it does not
    // wait for the work.
    EXPECT_EQ(task.join_blocking(), TaskOutcome::cancelled);
    // Set only after the join. The test then waits for work_done, because the work uses these
    // locals until it sets that flag.
    release = true;
    while (!work_done) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(continued);
}

TEST_F(Tasks, FirstOfStopsTheLoser) {
    Notify go;
    std::atomic<bool> loser_continued = false;
    auto winner = runtime.block_on(
        [](Notify& n, std::atomic<bool>& continued) -> Task<std::size_t> {
            auto fast = []() -> Task<std::string> { co_return "fast"; };
            auto slow = [](Notify& wake, std::atomic<bool>& c) -> Task<int> {
                co_await wake.wait();
                c = true;
                co_return 1;
            };
            auto result = co_await first_of(fast(), slow(n, continued));
            EXPECT_EQ(std::get<0>(result), "fast");
            co_return result.index();
        }(go, loser_continued));
    EXPECT_EQ(winner, 0u);
    // A loser still waiting could take this notification and set its flag.
    go.notify();
    EXPECT_FALSE(loser_continued);
}

TEST_F(Tasks, TimeoutGivesNoneAndAFastTaskItsValue) {
    Notify never;
    auto late = runtime.block_on(with_timeout(1ms, never.wait()));
    EXPECT_FALSE(late.has_value());
    auto quick = runtime.block_on(with_timeout(1h, []() -> Task<int> { co_return 5; }()));
    EXPECT_EQ(quick, 5);
}

// Set when the frame it lives in is destroyed: the bounded task has unwound.
struct Unwound {
    std::atomic<bool>& flag;
    ~Unwound() { flag = true; }
};

// The bounded task's value or exception, whether it ends at once or after a wait.
TEST_F(Tasks, TimeoutGivesTheTaskItsValueOrItsException) {
    struct Case {
        const char* name;
        bool waits;
        bool throws;
    };
    for (const Case c : {Case{"at once", false, false}, Case{"after a wait", true, false},
                         Case{"throwing at once", false, true},
                         Case{"throwing after a wait", true, true}}) {
        SCOPED_TRACE(c.name);
        auto bounded = [](Case which) -> Task<int> {
            if (which.waits) co_await sleep_for(1ms);
            if (which.throws) throw std::runtime_error("failed");
            co_return 7;
        };
        if (c.throws) {
            EXPECT_THROW(runtime.block_on(with_timeout(1h, bounded(c))), std::runtime_error);
        } else {
            EXPECT_EQ(runtime.block_on(with_timeout(1h, bounded(c))), 7);
        }
    }
}

TEST_F(Tasks, TimeoutStopsTheTaskAndWaitsForItBeforeGivingNone) {
    Notify never;
    std::atomic<bool> unwound = false;
    std::atomic<bool> unwound_on_return = false;
    std::atomic<bool> continued = false;
    auto late = runtime.block_on(
        [](Notify& n, std::atomic<bool>& u, std::atomic<bool>& seen, std::atomic<bool>& c)
            -> Task<std::optional<std::monostate>> {
            auto bounded = [](Notify& wake, std::atomic<bool>& gone, std::atomic<bool>& went_on)
                -> Task<void> {
                Unwound guard{gone};
                co_await wake.wait();
                went_on = true;
            };
            auto result = co_await with_timeout(1ms, bounded(n, u, c));
            // Sampled at the moment with_timeout returns. Reading the flag only after block_on
            // would not show that the task had unwound before the empty result was given.
            seen = u.load();
            co_return result;
        }(never, unwound, unwound_on_return, continued));
    EXPECT_FALSE(late.has_value());
    EXPECT_TRUE(unwound_on_return);
    never.notify();
    EXPECT_FALSE(continued);
}

TEST_F(Tasks, StoppingTheCallerStopsTheBoundedTaskAndWaitsForIt) {
    Notify never;
    Notify waiting;
    std::atomic<bool> unwound = false;
    std::atomic<bool> caller_went_on = false;
    auto caller = runtime.spawn(
        [](Notify& n, Notify& w, std::atomic<bool>& u, std::atomic<bool>& went_on) -> Task<void> {
            auto bounded = [](Notify& wake, Notify& started, std::atomic<bool>& gone) -> Task<void> {
                Unwound guard{gone};
                // Sent after the guard exists, so the cancel that follows finds a guard whose
                // destructor can set the flag.
                started.notify();
                co_await wake.wait();
            };
            (void)co_await with_timeout(1h, bounded(n, w, u));
            went_on = true;
        }(never, waiting, unwound, caller_went_on));
    runtime.block_on(waiting.wait());
    caller.cancel();
    EXPECT_EQ(caller.join_blocking(), TaskOutcome::cancelled);
    // Already set when the join returns: the caller does not end while the task it bounds is still
    // unwinding.
    EXPECT_TRUE(unwound);
    EXPECT_FALSE(caller_went_on);
}

TEST(RuntimeShutdown, StopsTasksThatStillWait) {
    auto never = std::make_shared<Notify>();
    // Declared outside the block so that it can be asked for the outcome after the runtime is
    // destroyed.
    TaskHandle waiting;
    {
        Runtime runtime(Runtime::Options{.threads = 1, .blocking_threads = 1});
        waiting = runtime.spawn([](std::shared_ptr<Notify> n) -> Task<void> {
            co_await n->wait();
        }(never));
    }
    EXPECT_TRUE(waiting.finished());
    EXPECT_EQ(waiting.join_blocking(), TaskOutcome::cancelled);
}

TEST(RuntimeShutdown, SpawnOutsideARuntimeGivesNoTask) {
    // The free spawn is called from the test's own thread, which runs no task, and returns a
    // handle that is not valid.
    EXPECT_FALSE(spawn([]() -> Task<void> { co_return; }()).valid());
}

}  // namespace
}  // namespace torvi::platform
