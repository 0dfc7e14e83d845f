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

// The task's value, or none when `limit` passed first; the task is then stopped. For a task of
// void the value is std::monostate.
template <class T>
Task<std::optional<detail::ValueOrMonostate<T>>> with_timeout(Duration limit, Task<T> task) {
    auto outcome = co_await first_of(std::move(task), sleep_for(limit));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

}  // namespace torvi::platform
