/*
 * Runs coroutine tasks on worker threads and blocking calls on a separate pool. Each spawned task
 * gets its own strand and a state shared by its handles, its completion handler and the runtime's
 * set of live tasks. The completion handler records the outcome, wakes the joiners and then takes
 * the task out of that set, which destruction waits to see empty. Cancelling is a request: the
 * outcome is known only once the coroutine has ended.
 */
#include "torvi/platform/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "torvi/platform/notify.h"

namespace torvi::platform {

namespace asio = boost::asio;

namespace {

// Set on a worker while it runs the event loop and on a pool thread by blocking work. Where it is
// null, the free spawn() and run_blocking() start nothing.
thread_local Runtime* current_runtime = nullptr;

// How long destruction waits for stopped tasks to unwind before it stops the threads anyway.
constexpr auto shutdown_grace = std::chrono::seconds(10);

}  // namespace

struct TaskHandle::State {
    using Strand = asio::strand<asio::io_context::executor_type>;
    explicit State(Strand s) : strand(std::move(s)) {}

    // Dropped when the task ends, so that a handle may outlive the runtime.
    std::optional<Strand> strand;
    // Touched only on the strand.
    asio::cancellation_signal signal;
    std::atomic<bool> cancel_requested = false;

    mutable std::mutex mutex;
    std::condition_variable ended;
    std::optional<TaskOutcome> outcome;
    std::vector<std::shared_ptr<Notify>> joiners;

    // Publishes the outcome and takes the joiners under one lock, so a concurrent join() either
    // sees the outcome or has its Notify in the list moved out here.
    void finish(TaskOutcome result) {
        std::vector<std::shared_ptr<Notify>> waiting;
        {
            std::lock_guard lock(mutex);
            outcome = result;
            strand.reset();
            waiting = std::move(joiners);
        }
        ended.notify_all();
        for (auto& joiner : waiting) joiner->notify();
    }
};

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
}

void TaskHandle::cancel() {
    if (!state_) return;
    std::optional<State::Strand> strand;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome) return;
        // Copied under the lock because finish() drops the strand; the copy keeps the post
        // possible if the task ends in between.
        strand = state_->strand;
        state_->cancel_requested = true;
    }
    // Emitting goes through the strand so that it cannot overlap with the task's own code, which
    // uses the same signal's slot.
    asio::post(*strand,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

Task<TaskOutcome> TaskHandle::join() {
    if (!state_) co_return TaskOutcome::completed;
    std::shared_ptr<State> state = state_;
    // Shared with the joiner list, so finish() can still notify it if this frame is destroyed
    // while waiting. A notify that comes before the wait is kept as a permit.
    auto wakeup = std::make_shared<Notify>();
    {
        std::lock_guard lock(state->mutex);
        if (state->outcome) co_return *state->outcome;
        state->joiners.push_back(wakeup);
    }
    co_await wakeup->wait();
    std::lock_guard lock(state->mutex);
    co_return *state->outcome;
}

// A task that ends by itself before the signal reaches it still reports its own outcome, not
// cancelled.
Task<TaskOutcome> TaskHandle::stop() {
    cancel();
    co_return co_await join();
}

// Parks the calling thread, so a runtime's only worker must not wait here for a task that needs it
// to run.
TaskOutcome TaskHandle::join_blocking() {
    if (!state_) return TaskOutcome::completed;
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->outcome.has_value(); });
    return *state_->outcome;
}

struct Runtime::impl {
    asio::io_context io;
    // Keeps io.run() from returning while no task has anything to do.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::thread_pool blocking;
    std::vector<std::thread> threads;

    std::mutex tasks_mutex;
    std::condition_variable tasks_ended;
    std::unordered_set<std::shared_ptr<TaskHandle::State>> tasks;

    explicit impl(std::size_t blocking_threads)
        : io(), work(asio::make_work_guard(io)), blocking(blocking_threads) {}
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : impl_(std::make_unique<impl>(std::max<std::size_t>(1, options.blocking_threads))) {
    // An option of 0 is raised to 1, since without a worker no task would ever run.
    const std::size_t count = std::max<std::size_t>(1, options.threads);
    for (std::size_t i = 0; i < count; ++i) {
        impl_->threads.emplace_back([this] {
            current_runtime = this;
            impl_->io.run();
            current_runtime = nullptr;
        });
    }
}

Runtime::~Runtime() {
    std::vector<std::shared_ptr<TaskHandle::State>> running;
    {
        std::lock_guard lock(impl_->tasks_mutex);
        running.assign(impl_->tasks.begin(), impl_->tasks.end());
    }
    for (auto& state : running) TaskHandle(state).cancel();
    running.clear();
    {
        std::unique_lock lock(impl_->tasks_mutex);
        impl_->tasks_ended.wait_for(lock, shutdown_grace, [&] { return impl_->tasks.empty(); });
    }
    // The pool is joined while the workers still run, so tasks waiting for blocking work can be
    // resumed with its result. Unlike the wait above, this join has no time limit. Stopping io
    // then ends the workers even if a task outlived the grace period.
    impl_->blocking.join();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& thread : impl_->threads) thread.join();
}

Runtime* Runtime::current() { return current_runtime; }

Executor Runtime::executor() const { return impl_->io.get_executor(); }

TaskHandle Runtime::spawn(Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>(asio::make_strand(impl_->io));
    {
        // Registered before it starts: a short task could otherwise end first, its erase would
        // find nothing, and the state would stay in the set.
        std::lock_guard lock(impl_->tasks_mutex);
        impl_->tasks.insert(state);
    }
    // A raw pointer is enough because the destructor joins the workers before impl_ is destroyed.
    impl* owner = impl_.get();
    asio::co_spawn(*state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state, owner](std::exception_ptr error) {
                           TaskOutcome outcome = TaskOutcome::completed;
                           if (error) {
                               outcome = TaskOutcome::failed;
                               try {
                                   std::rethrow_exception(error);
                               } catch (const boost::system::system_error& e) {
                                   // An abort counts as cancelled only after cancel() was called;
                                   // without that request it is a failure like any other
                                   // exception.
                                   if (e.code() == asio::error::operation_aborted &&
                                       state->cancel_requested) {
                                       outcome = TaskOutcome::cancelled;
                                   }
                               } catch (...) {
                               }
                           }
                           // The slot keeps co_spawn's handler, which holds the strand.
                           state->signal.slot().clear();
                           state->finish(outcome);
                           std::lock_guard lock(owner->tasks_mutex);
                           owner->tasks.erase(state);
                           owner->tasks_ended.notify_all();
                       }));
    return TaskHandle(std::move(state));
}

void Runtime::post_blocking(std::move_only_function<void()> work,
                            std::move_only_function<void(bool)> finished) {
    // Reports false also when the pool is torn down before the work ran.
    struct Completion {
        std::move_only_function<void(bool)> finished;
        bool returned = false;
        Completion(std::move_only_function<void(bool)> f) : finished(std::move(f)) {}
        Completion(Completion&&) = default;
        ~Completion() {
            if (finished) finished(returned);
        }
    };
    asio::post(impl_->blocking, [this, work = std::move(work),
                                 completion = Completion(std::move(finished))]() mutable {
        // Blocking work knows its runtime too, so it may spawn tasks.
        current_runtime = this;
        try {
            work();
            completion.returned = true;
        } catch (...) {
        }
    });
}

TaskHandle spawn(Task<void> task) {
    Runtime* runtime = Runtime::current();
    if (!runtime) return TaskHandle();
    return runtime->spawn(std::move(task));
}

namespace detail {

Task<bool> run_blocking(std::move_only_function<void()> work) {
    Runtime* runtime = Runtime::current();
    if (!runtime) co_return false;
    // Owned by both the frame and the callback, so the pool thread can still report after a
    // cancelled wait has destroyed the frame. The work itself is not interrupted.
    struct Shared {
        Notify done;
        std::atomic<bool> returned = false;
    };
    auto shared = std::make_shared<Shared>();
    runtime->post_blocking(std::move(work), [shared](bool returned) {
        shared->returned = returned;
        shared->done.notify();
    });
    co_await shared->done.wait();
    co_return shared->returned.load();
}

void block_on(Runtime& runtime, Task<void> task) {
    std::exception_ptr failure;
    // Takes its inputs as parameters, not captures, so the coroutine frame holds them. Passing
    // `failure` by reference works because join_blocking() keeps this function's locals alive
    // until the task has ended.
    auto guarded = [](Task<void> inner, std::exception_ptr& out) -> Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            out = std::current_exception();
        }
    };
    runtime.spawn(guarded(std::move(task), failure)).join_blocking();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

}  // namespace torvi::platform
