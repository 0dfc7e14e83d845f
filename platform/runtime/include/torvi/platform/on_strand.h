#pragma once
// Awaiting a task on another strand, with the caller's cancellation passed across.
//
// Boost 1.81's co_spawn forwards a cancellation to the other strand by posting a pointer into a
// handler that the awaiting side frees as soon as it resumes; a stop racing the end of the
// awaited task then touches freed memory. Here the forwarded signal is shared by everything
// that may still emit it, and it is emitted only on the strand that owns the task.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "torvi/platform/async.h"

namespace torvi::platform {

template <class T, class Strand>
Task<T> on_strand(Strand strand, Task<T> task) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // The caller's slot holds this forwarder until the caller's next wait replaces it; the
    // forwarder itself runs on the caller's side, so only the post crosses threads.
    if (asio::cancellation_slot slot = state.slot(); slot.is_connected()) {
        slot.assign([strand, signal](asio::cancellation_type type) {
            asio::post(strand, [signal, type] { signal->emit(type); });
        });
    }
    co_return co_await asio::co_spawn(
        strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace torvi::platform
