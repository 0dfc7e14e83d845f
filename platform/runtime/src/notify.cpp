#include "torvi/platform/notify.h"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

namespace torvi::platform {

namespace asio = boost::asio;
using boost::system::error_code;

struct Notify::State : std::enable_shared_from_this<Notify::State> {
    struct Waiter {
        std::uint64_t id;
        std::move_only_function<void(error_code)> resume;
    };

    std::mutex mutex;
    bool permit = false;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;

    ~State() {
        // Dropping a waiter destroys the coroutine that waits; do it after the list is detached so
        // that a frame which owned this state finds nothing half torn down.
        auto abandoned = std::move(waiters);
        abandoned.clear();
    }

    // Removes the waiter `id` and resumes it with `operation_aborted`; nothing when it was
    // already woken.
    void cancel(std::uint64_t id) {
        std::move_only_function<void(error_code)> resume;
        {
            std::lock_guard lock(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->id == id) {
                    resume = std::move(it->resume);
                    waiters.erase(it);
                    break;
                }
            }
        }
        if (resume) resume(asio::error::operation_aborted);
    }

    template <class Handler>
    void start_wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler resumes its coroutine on the coroutine's own executor, never inline here.
        std::move_only_function<void(error_code)> resume = [h = std::move(handler)](
                                                               error_code ec) mutable {
            asio::post(asio::append(std::move(h), ec));
        };
        std::unique_lock lock(mutex);
        if (permit) {
            permit = false;
            lock.unlock();
            resume(error_code{});
            return;
        }
        const std::uint64_t id = next_id++;
        if (slot.is_connected()) {
            slot.template emplace<CancelWaiter>(weak_from_this(), id);
        }
        waiters.push_back(Waiter{id, std::move(resume)});
    }

    struct CancelWaiter {
        std::weak_ptr<State> state;
        std::uint64_t id;
        void operator()(asio::cancellation_type) const {
            if (auto alive = state.lock()) alive->cancel(id);
        }
    };
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;
Notify::Notify(Notify&&) noexcept = default;
Notify& Notify::operator=(Notify&&) noexcept = default;

void Notify::notify() {
    std::move_only_function<void(error_code)> resume;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->waiters.empty()) {
            state_->permit = true;
            return;
        }
        resume = std::move(state_->waiters.front().resume);
        state_->waiters.pop_front();
    }
    resume(error_code{});
}

bool Notify::try_take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->permit, false);
}

Task<void> Notify::wait() {
    // A raw pointer: a waiting task must not keep the state alive, or a task waiting on a
    // notification it owns would never be released.
    State* state = state_.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [state](auto handler) { state->start_wait(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace torvi::platform
