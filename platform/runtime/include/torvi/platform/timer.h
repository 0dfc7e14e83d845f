#pragma once
// Timed waits for tasks: sleeping, and running a task under a deadline. Both are abandoned
// cleanly when the calling task is stopped. Runs in a task.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "torvi/platform/async.h"
#include "torvi/platform/first_of.h"

namespace torvi::platform {

using Duration = std::chrono::steady_clock::duration;

// Waits for `duration` (no wait for zero or less).
Task<void> sleep_for(Duration duration);

namespace detail {

// Whether the task ended before `limit` passed (its exception propagates); otherwise it is
// stopped and awaited first. The timer races in the group itself, not in a task of its own:
// one coroutine and one trip through the scheduler fewer for every bounded step.
Task<bool> finished_within(Duration limit, Task<void> task);

}  // namespace detail

// The task's value, or none when `limit` passed first; the task is then stopped. For a task of
// void the value is std::monostate.
template <class T>
Task<std::optional<detail::ValueOrMonostate<T>>> with_timeout(Duration limit, Task<T> task) {
    std::optional<detail::ValueOrMonostate<T>> value;
    if (!co_await detail::finished_within(limit, detail::store_result(std::move(task), value)))
        co_return std::nullopt;
    co_return value;
}

}  // namespace torvi::platform
