/*
 * Checks the watch channel, the one-shot channel and Notify on a real two-thread runtime. Tests
 * either drive one coroutine with block_on or spawn waiters, trigger them from the test thread or
 * a foreign one, and join them. That something stays asleep is shown by a timeout that must
 * expire.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "torvi/platform/notify.h"
#include "torvi/platform/oneshot.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/watch.h"

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;

// Long enough that a waiter which should stay asleep would have woken on a loaded machine.
constexpr auto still_waiting = 100ms;

class Channels : public ::testing::Test {
protected:
    // A fixture member outlives the locals of a test body, so tasks that refer to those locals
    // must be joined before the body ends.
    Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 2}};
};

TEST_F(Channels, WatchReceiverSkipsToTheLatestValue) {
    WatchSender<int> sender(0);
    auto receiver = sender.subscribe();
    EXPECT_FALSE(receiver.has_changed());  // a new receiver has seen the current value
    for (int value = 1; value <= 3; ++value) sender.send(value);

    // The lambda captures nothing and gets the receiver as a parameter: a coroutine's captures
    // live in the lambda object, which may be gone when it resumes.
    runtime.block_on([](WatchReceiver<int>& rx) -> Task<void> {
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.value(), 3);
        EXPECT_FALSE(rx.has_changed());
        // The three sends were one change for this receiver: nothing further is pending.
        auto again = co_await with_timeout(still_waiting, rx.changed());
        EXPECT_FALSE(again.has_value());
    }(receiver));
}

TEST_F(Channels, WatchWakesEveryReceiverAcrossThreads) {
    WatchSender<std::string> sender("initial");
    std::vector<WatchReceiver<std::string>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(sender.subscribe());

    std::vector<TaskHandle> waiters;
    // Sized before the first spawn and never resized, so the references given to the tasks stay
    // valid.
    std::vector<std::string> seen(receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        waiters.push_back(runtime.spawn([](WatchReceiver<std::string>& rx,
                                           std::string& out) -> Task<void> {
            if (co_await rx.changed()) out = rx.value();
        }(receivers[i], seen[i])));
    }
    // The send may come before or after a task starts to wait; both orders must deliver the value.
    std::thread([&] { sender.send("published"); }).join();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.join_blocking(), TaskOutcome::completed);
    for (const auto& value : seen) EXPECT_EQ(value, "published");
}

// Covers both ways of waiting: without a sender, changed() gives false and wait_for() gives an
// empty optional, here because the predicate never held for the initial false.
TEST_F(Channels, WatchReceiverLearnsTheSenderIsGone) {
    auto sender = std::make_unique<WatchSender<bool>>(false);
    auto waiting = sender->subscribe();
    auto predicate = sender->subscribe();
    auto changed = runtime.spawn([](WatchReceiver<bool>& rx) -> Task<void> {
        EXPECT_FALSE(co_await rx.changed());
    }(waiting));
    auto awaited = runtime.spawn([](WatchReceiver<bool>& rx) -> Task<void> {
        auto value = co_await rx.wait_for([](const bool& stop) { return stop; });
        EXPECT_FALSE(value.has_value());
    }(predicate));
    sender.reset();
    EXPECT_EQ(changed.join_blocking(), TaskOutcome::completed);
    EXPECT_EQ(awaited.join_blocking(), TaskOutcome::completed);
    EXPECT_TRUE(waiting.closed());
}

TEST_F(Channels, WatchWaitForCountsTheCurrentValueFirst) {
    WatchSender<int> sender(7);
    auto receiver = sender.subscribe();
    // Nothing is sent after subscribing, so this would hang if wait_for() looked only at later
    // values.
    auto value = runtime.block_on(receiver.wait_for([](const int& v) { return v == 7; }));
    EXPECT_EQ(value, 7);
}

TEST_F(Channels, OneShotDeliversFromAForeignThread) {
    auto [sender, receiver] = make_oneshot<std::string>();
    // The answer may arrive before receive() starts, so the value has to be kept until it is asked
    // for.
    std::thread answer([tx = std::move(sender)]() mutable { EXPECT_TRUE(tx.send("chosen")); });
    auto value = runtime.block_on(receiver.receive());
    answer.join();
    EXPECT_EQ(value, "chosen");
}

TEST_F(Channels, OneShotSenderDroppedGivesNone) {
    auto [sender, receiver] = make_oneshot<int>();
    // Dropping the sender must end the wait whether or not the task has begun it.
    auto waiter = runtime.spawn([](OneShotReceiver<int>& rx) -> Task<void> {
        EXPECT_FALSE((co_await rx.receive()).has_value());
    }(receiver));
    { auto dropped = std::move(sender); }
    EXPECT_EQ(waiter.join_blocking(), TaskOutcome::completed);
}

TEST_F(Channels, OneShotSendToAGoneReceiverFails) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
}

TEST_F(Channels, NotifyHoldsAtMostOnePermit) {
    Notify wakeup;
    wakeup.notify();
    wakeup.notify();
    runtime.block_on([](Notify& n) -> Task<void> {
        co_await n.wait();  // the stored permit
        auto second = co_await with_timeout(still_waiting, n.wait());
        EXPECT_FALSE(second.has_value());
    }(wakeup));
    // Two notifies left one permit and the first wait used it, so nothing is left to take, even
    // after the timed-out wait.
    EXPECT_FALSE(wakeup.try_take());
}

}  // namespace
}  // namespace torvi::platform
