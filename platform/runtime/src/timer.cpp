#include "torvi/platform/timer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace torvi::platform {

Task<void> sleep_for(Duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<bool> detail::finished_within(Duration limit, Task<void> task) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // wait_for_one: the first to end decides, also by an exception, and the other is cancelled.
    auto [order, error, expired] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(task), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        if (error) std::rethrow_exception(error);
        co_return true;
    }
    // A timer that ended by an error was stopped with the caller: unwind, as a waiting task does.
    if (expired) throw boost::system::system_error(expired);
    co_return false;
}

}  // namespace torvi::platform
