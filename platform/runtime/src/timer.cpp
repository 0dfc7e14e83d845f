#include "torvi/platform/timer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace torvi::platform {

namespace asio = boost::asio;

namespace {

// The task that finished_within runs, shared by the task's coroutine, its completion and the
// one waiting for it. Touched only on the caller's executor.
struct Run {
    asio::cancellation_signal stop;
    bool finished = false;  // the task returned or threw (then `error` holds what it threw)
    std::exception_ptr error;
    bool ended = false;  // its coroutine is gone too
    std::move_only_function<void()> on_end;
};

Task<void> run_task(std::shared_ptr<Run> run, Task<void> task) {
    // Kept to be rethrown by the caller, cancellation included.
    try {
        co_await std::move(task);
    } catch (...) {
        run->error = std::current_exception();
    }
    run->finished = true;
}

// Completes once the task's coroutine has ended; being cancelled stops the task and still
// waits for its end, so that nothing of it runs afterwards.
template <class Token>
auto async_wait_end(std::shared_ptr<Run> run, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [run](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([run](asio::cancellation_type type) {
                    if (!run->ended) run->stop.emit(type);
                });
            }
            run->on_end = [handler = std::move(handler), slot]() mutable {
                if (slot.is_connected()) slot.clear();
                asio::dispatch(std::move(handler));
            };
        },
        token);
}

}  // namespace

Task<void> sleep_for(Duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> detail::finished_within(Duration limit, Task<void> task) {
    auto executor = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>();
    // Started here: on the caller's executor it runs at once, up to its first wait.
    asio::co_spawn(executor, run_task(run, std::move(task)),
                   asio::bind_cancellation_slot(run->stop.slot(), [run](std::exception_ptr) {
                       run->ended = true;
                       // The slot keeps co_spawn's handler, which holds the executor.
                       run->stop.slot().clear();
                       if (auto resume = std::move(run->on_end)) resume();
                   }));
    // A task that ended without waiting needs no timer: what is left of its coroutine (its
    // completion) touches nothing of the caller's.
    if (run->finished) {
        if (run->error) std::rethrow_exception(run->error);
        co_return true;
    }
    asio::steady_timer timer(executor, limit);
    // wait_for_one: the first to end decides, and the other is cancelled.
    auto [order, expired] =
        co_await asio::experimental::make_parallel_group(async_wait_end(run, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
        // Also when the caller was stopped and the task unwound first.
        if (run->error) std::rethrow_exception(run->error);
        co_return true;
    }
    // A timer that ended by an error was stopped with the caller: unwind, as a waiting task does.
    if (expired) throw boost::system::system_error(expired);
    co_return false;
}

}  // namespace torvi::platform
