/*
 * Runs two tasks side by side on the caller's executor and tells which ended first, as index 0 or
 * 1. The caller resumes only after both have ended, so nothing of the loser runs on afterwards.
 */
#include "torvi/platform/first_of.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

namespace torvi::platform::detail {

Task<std::size_t> first_of(Task<void> first, Task<void> second) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    // wait_for_one: the first to end decides, also by an exception, and the other is cancelled.
    auto [order, first_error, second_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(first), asio::deferred),
            asio::co_spawn(executor, std::move(second), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    const std::size_t winner = order[0];
    // If the second task throws first, order is {1, 0}: winner is 1 and second_error is rethrown.
    // An error of the loser is dropped.
    const std::exception_ptr& error = winner == 0 ? first_error : second_error;
    if (error) std::rethrow_exception(error);
    co_return winner;
}

}  // namespace torvi::platform::detail
