#pragma once
// Races two tasks: the result is the value of whichever finishes first, and the other is stopped
// and awaited before `first_of` returns, so nothing of it runs afterwards. Neither side is
// favoured when both are ready. If the first to finish throws, the exception propagates (after
// the other has been stopped). Runs in a task.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "torvi/platform/async.h"

namespace torvi::platform {

namespace detail {

template <class T>
using ValueOrMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// 0 when `first` finished first, 1 when `second` did.
Task<std::size_t> first_of(Task<void> first, Task<void> second);

template <class T>
Task<void> store_result(Task<T> task, std::optional<ValueOrMonostate<T>>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        out.emplace();
    } else {
        out.emplace(co_await std::move(task));
    }
}

}  // namespace detail

template <class A, class B>
Task<std::variant<detail::ValueOrMonostate<A>, detail::ValueOrMonostate<B>>> first_of(Task<A> a,
                                                                                     Task<B> b) {
    using Result = std::variant<detail::ValueOrMonostate<A>, detail::ValueOrMonostate<B>>;
    std::optional<detail::ValueOrMonostate<A>> first;
    std::optional<detail::ValueOrMonostate<B>> second;
    const std::size_t winner = co_await detail::first_of(detail::store_result(std::move(a), first),
                                                         detail::store_result(std::move(b), second));
    if (winner == 0) co_return Result(std::in_place_index<0>, std::move(*first));
    co_return Result(std::in_place_index<1>, std::move(*second));
}

}  // namespace torvi::platform
