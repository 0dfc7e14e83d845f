/*
 * Checks the lock types and the semaphore under real concurrency, on three workers and two
 * blocking threads. Tasks take a lock, suspend while holding it and record what they saw; the test
 * thread joins them before it reads the results. The fair mutex tests first wait until a known
 * number of tasks is queued, so that arrival order is fixed before the lock is released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "torvi/platform/async_mutex.h"
#include "torvi/platform/fair_mutex.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/semaphore.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/try_lock.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;

class Locks : public ::testing::Test {
protected:
    Runtime runtime{Runtime::Options{.threads = 3, .blocking_threads = 2}};
};

TEST_F(Locks, TriedLockRefusesASecondHolder) {
    TryLock lock;
    auto first = lock.try_lock();
    ASSERT_TRUE(first);
    // The temporary result would free the lock again at the end of this line if it were wrongly
    // granted.
    EXPECT_FALSE(lock.try_lock());
    auto moved = std::move(*first);
    first.reset();  // the moved-from guard gives nothing back
    EXPECT_FALSE(lock.try_lock());
    { auto released = std::move(moved); }
    EXPECT_TRUE(lock.try_lock());
}

TEST_F(Locks, TriedLockGuardSurvivesAHopBetweenThreads) {
    TryLock lock;
    std::atomic<bool> refused_while_held = false;
    runtime.block_on([](TryLock& l, std::atomic<bool>& refused) -> Task<void> {
        auto guard = l.try_lock();
        EXPECT_TRUE(guard);
        // The task resumes after a blocking hop, probably on another thread.
        auto hop = co_await run_blocking<bool>([&l] { return !l.try_lock(); }, "hop failed");
        // A failed hop counts as not refused, so it fails the test instead of passing unnoticed.
        refused = hop.value_or(false);
    }(lock, refused_while_held));
    EXPECT_TRUE(refused_while_held);
    EXPECT_FALSE(lock.locked());
}

TEST_F(Locks, AsyncMutexNeverLetsTwoTasksIn) {
    AsyncMutex mutex;
    std::atomic<int> inside = 0;
    std::atomic<int> overlaps = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(runtime.spawn(
            [](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& over) -> Task<void> {
                for (int round = 0; round < 5; ++round) {
                    auto guard = co_await m.lock();
                    // fetch_add returns the count before the increment: 0 means the task is alone,
                    // anything else that another is inside.
                    if (in.fetch_add(1) != 0) ++over;
                    // Suspending with the lock held frees the worker for the other tasks, which
                    // gives an overlap the chance to show.
                    co_await sleep_for(1ms);
                    in.fetch_sub(1);
                }
            }(mutex, inside, overlaps)));
    }
    for (auto& task : tasks) EXPECT_EQ(task.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(Locks, SemaphoreReleasesReachEveryWaiter) {
    Semaphore semaphore(2);
    auto a = semaphore.try_acquire();
    auto b = semaphore.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(semaphore.try_acquire());

    std::atomic<int> admitted = 0;
    std::vector<TaskHandle> waiters;
    // Three waiters for two permits: one of them can get in only with a permit that another waiter
    // has returned.
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime.spawn([](Semaphore& s, std::atomic<int>& count) -> Task<void> {
            auto permit = co_await s.acquire();
            EXPECT_TRUE(permit);
            ++count;
        }(semaphore, admitted)));
    }
    // Two permits given back at once, then the third waiter follows the first two out.
    a.reset();
    b.reset();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(admitted, 3);
    // Each permit is a local of its coroutine and is returned before the task's outcome is
    // published, so the count is back at 2 here.
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST_F(Locks, ClosingASemaphoreWakesEveryWaiterWithNone) {
    Semaphore semaphore(1);
    auto held = semaphore.try_acquire();
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(runtime.spawn([](Semaphore& s) -> Task<void> {
            EXPECT_FALSE(co_await s.acquire());
        }(semaphore)));
    }
    // Wakes one waiter, which wakes the next on its way out; a task that arrives later sees the
    // closed flag and does not wait.
    semaphore.close();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.join_blocking(), TaskOutcome::completed);
    EXPECT_FALSE(semaphore.try_acquire());
    held.reset();  // a permit given back after closing is harmless
    // The returned permit brings the internal count to 1, yet a closed semaphore reports 0.
    EXPECT_EQ(semaphore.available(), 0u);
}

// Waits (bounded) until `count` tasks wait for the lock.
bool wait_for_waiters(const FairMutex& mutex, std::size_t count) {
    // At most 4000 sleeps of 5 ms, about 20 seconds; the loop ends early as soon as the count
    // matches.
    for (int i = 0; i < 4000 && mutex.waiting() != count; ++i) std::this_thread::sleep_for(5ms);
    return mutex.waiting() == count;
}

// Has a mutex of its own, so recording stays sound even if the lock under test lets two tasks in.
struct Arrivals {
    std::mutex mutex;
    std::vector<std::string> order;
    void add(std::string name) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(name));
    }
};

// The name is taken by value and lives in the coroutine frame; the mutex and the arrivals are
// references and must outlive the task.
Task<void> take_in_turn(FairMutex& mutex, Arrivals& arrivals, std::string name) {
    auto guard = co_await mutex.lock();
    arrivals.add(std::move(name));
    co_await sleep_for(2ms);
}

TEST_F(Locks, FairMutexServesWaitersInArrivalOrderAndRefusesOvertaking) {
    FairMutex mutex;
    Arrivals arrivals;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    std::vector<TaskHandle> tasks;
    for (const char* name : {"first", "second", "third"}) {
        tasks.push_back(runtime.spawn(take_in_turn(mutex, arrivals, name)));
        // Each task must be seen in the queue (1, then 2, then 3 waiting) before the next is
        // spawned; otherwise the workers could queue them in any order.
        ASSERT_TRUE(wait_for_waiters(mutex, tasks.size()));
    }
    held.reset();
    // The lock went to the oldest waiter with the release: nobody can slip in before it runs.
    EXPECT_FALSE(mutex.try_lock());
    // Comes after the hand-over, so it either queues behind the others or finds the lock free once
    // they are done; it is last in both cases.
    tasks.push_back(runtime.spawn(take_in_turn(mutex, arrivals, "late")));
    for (auto& task : tasks) EXPECT_EQ(task.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(arrivals.order, (std::vector<std::string>{"first", "second", "third", "late"}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(Locks, FairMutexWaiterStoppedWhileWaitingLeavesTheQueue) {
    FairMutex mutex;
    Arrivals arrivals;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto stopped = runtime.spawn(take_in_turn(mutex, arrivals, "stopped"));
    ASSERT_TRUE(wait_for_waiters(mutex, 1));
    auto next = runtime.spawn(take_in_turn(mutex, arrivals, "next"));
    ASSERT_TRUE(wait_for_waiters(mutex, 2));
    stopped.cancel();
    // The wait ends with operation_aborted after a requested cancel, which the runtime reports as
    // cancelled.
    EXPECT_EQ(stopped.join_blocking(), TaskOutcome::cancelled);
    // Unwinding removed the stopped waiter from the queue, from 2 to 1, before its outcome was
    // published.
    EXPECT_EQ(mutex.waiting(), 1u);
    held.reset();
    EXPECT_EQ(next.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(arrivals.order, (std::vector<std::string>{"next"}));
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(Locks, FairMutexLockHandedToAStoppedWaiterPassesOn) {
    // Release and stop race; whichever wins, the lock must reach the waiter behind.
    for (int round = 0; round < 50; ++round) {
        FairMutex mutex;
        Arrivals arrivals;
        auto held = mutex.try_lock();
        auto stopped = runtime.spawn(take_in_turn(mutex, arrivals, "stopped"));
        ASSERT_TRUE(wait_for_waiters(mutex, 1));
        auto next = runtime.spawn(take_in_turn(mutex, arrivals, "next"));
        ASSERT_TRUE(wait_for_waiters(mutex, 2));
        held.reset();
        // The lock has been granted to the stopped task, which may or may not have taken it yet.
        // If it ends while waiting, its ticket passes the lock on; if it ends later, its guard
        // does. Its own outcome therefore varies and is ignored.
        stopped.cancel();
        (void)stopped.join_blocking();
        EXPECT_EQ(next.join_blocking(), TaskOutcome::completed);
        // The guard is gone before join_blocking() returns, so a lock still held here would be one
        // that was handed over and never released.
        EXPECT_FALSE(mutex.locked()) << "round " << round;
    }
}

}  // namespace
}  // namespace torvi::platform
