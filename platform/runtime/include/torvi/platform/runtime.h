#pragma once
// The asynchronous runtime: one io_context run by a small pool of threads for tasks, and a
// separate pool for blocking work (files, the keyring, git, images, opening databases).
//
// Each task runs on its own strand, so one task never runs on two threads at once, while
// different tasks run in parallel. A `TaskHandle` stops a task at whatever await point it has
// reached (see async.h on cancellation). Destroying the runtime stops every task still running,
// waits for them to unwind, then joins the threads; never destroy it from one of its own threads.
// Construction and destruction: one thread; everything else: any thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "torvi/platform/async.h"

namespace torvi::platform {

enum class TaskOutcome {
    completed,  // the coroutine returned
    cancelled,  // it was stopped through its handle or with the runtime
    failed,     // an exception other than cancellation ended it
};

class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool finished() const;

    // Asks the task to stop at its current or next await point; returns at once. Any thread.
    void cancel();

    // Waits in a task until the task has ended.
    Task<TaskOutcome> join();

    // cancel, then join.
    Task<TaskOutcome> stop();

    // Blocks the calling thread until the task has ended; for threads outside the runtime.
    TaskOutcome join_blocking();

private:
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    struct Options {
        std::size_t threads = 2;
        std::size_t blocking_threads = 4;
    };

    Runtime();
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The runtime whose thread (task or blocking) is calling, or null on any other thread.
    static Runtime* current();

    Executor executor() const;

    // Starts the task on a new strand.
    TaskHandle spawn(Task<void> task);

    // Runs the task and blocks the calling thread until it ends; for threads outside the
    // runtime (tests, start-up). An exception of the task is rethrown here.
    template <class T>
    T block_on(Task<T> task);

    // Queues work on the blocking pool; `finished` is called on that thread with true when the
    // work returned, or false when it threw or never ran. Used by run_blocking.
    void post_blocking(std::move_only_function<void()> work,
                       std::move_only_function<void(bool)> finished);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Starts the task on the runtime of the calling thread (a task or blocking thread).
TaskHandle spawn(Task<void> task);

namespace detail {
// Runs `work` on the blocking pool of the calling thread's runtime; true when it returned.
Task<bool> run_blocking(std::move_only_function<void()> work);
}  // namespace detail

// Runs blocking work on the runtime's blocking pool and waits for its result. When the work
// ends without one (it threw, or the pool shut down first) the result is `fallback`, the
// caller's sentence. A task stopped while it waits leaves the work running to its end.
template <class T>
Task<std::expected<T, std::string>> run_blocking(std::move_only_function<T()> work,
                                                 std::string fallback) {
    // Named locals around each co_await: g++ 12 mishandles temporaries inside co_await
    // expressions.
    if constexpr (std::is_void_v<T>) {
        std::move_only_function<void()> job = std::move(work);
        const bool returned = co_await detail::run_blocking(std::move(job));
        if (!returned) co_return std::unexpected(std::move(fallback));
        co_return std::expected<void, std::string>{};
    } else {
        auto result = std::make_shared<std::optional<T>>();
        std::move_only_function<void()> job = [result, work = std::move(work)]() mutable {
            result->emplace(work());
        };
        const bool returned = co_await detail::run_blocking(std::move(job));
        if (!returned || !result->has_value()) co_return std::unexpected(std::move(fallback));
        co_return std::move(**result);
    }
}

namespace detail {
// Spawns `task` and blocks until it ends; rethrows its exception.
void block_on(Runtime& runtime, Task<void> task);
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        detail::block_on(*this, std::move(task));
    } else {
        std::optional<T> result;
        auto store = [](Task<T> inner, std::optional<T>& out) -> Task<void> {
            out.emplace(co_await std::move(inner));
        };
        detail::block_on(*this, store(std::move(task), result));
        return std::move(*result);
    }
}

}  // namespace torvi::platform
