#pragma once
// The coroutine type of every asynchronous operation in Torvi.
//
// `Task<T>` is Boost.Asio's `awaitable<T>`: a lazily started C++20 coroutine that runs on the
// runtime's executor. This header includes only Asio's awaitable and use_awaitable parts, so that
// code outside platform/ can write and call coroutines (`co_await`, `co_return`) without pulling
// in sockets, timers or Beast. Everything that needs more of Asio (spawning, timers, blocking
// work, channels, locks) is reached through the small headers next to this one, whose
// implementations live in platform/runtime/src.
//
// Cancellation: stopping a task makes the operation it is waiting on, and every later co_await,
// throw a `boost::system::system_error` with `operation_aborted`. The exception is how the task
// is abandoned; never swallow it with `catch (...)` inside a task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace torvi::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace torvi::platform
