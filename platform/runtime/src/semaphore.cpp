/*
 * Hands out a counted number of permits to coroutines and takes each back when its Permit is
 * released or destroyed. The count and the closed flag, both under the mutex, decide who gets in;
 * a wake-up is only a hint to look at them again. Closing refuses new permits but leaves held ones
 * to be returned as usual.
 */
#include "torvi/platform/semaphore.h"

#include <mutex>
#include <utility>

#include "torvi/platform/notify.h"

namespace torvi::platform {

struct Semaphore::State {
    explicit State(std::size_t permits) : available(permits) {}

    mutable std::mutex mutex;
    std::size_t available;
    bool closed = false;
    // One wake-up at a time; a woken waiter passes it on while permits remain or after closing,
    // so no waiter is left behind when several are released at once.
    Notify released;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->available;
    }
    state_->released.notify();
    state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}
Semaphore::~Semaphore() = default;
Semaphore::Semaphore(Semaphore&&) noexcept = default;
Semaphore& Semaphore::operator=(Semaphore&&) noexcept = default;

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->available == 0) return std::nullopt;
    --state_->available;
    return Permit(state_);
}

Task<std::optional<Semaphore::Permit>> Semaphore::acquire() {
    // Held by the frame so that a semaphore destroyed while this waits stays valid.
    std::shared_ptr<State> state = state_;
    for (;;) {
        bool pass_on = false;
        bool closed = false;
        std::optional<Permit> permit;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) {
                pass_on = closed = true;
            } else if (state->available > 0) {
                --state->available;
                permit.emplace(Permit(state));
                // With two permits back but one wake-up stored, the first acquirer takes the count
                // from 2 to 1 and notifies the next; the one that takes it to 0 ends the chain.
                pass_on = state->available > 0;
            }
        }
        if (pass_on) state->released.notify();
        if (permit || closed) co_return permit;
        // A woken waiter may find the count at 0 again, when try_acquire() was quicker; the loop
        // then waits once more.
        co_await state->released.wait();
    }
}

void Semaphore::close() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->released.notify();
}

bool Semaphore::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    // Permits returned after closing still raise the count, but none of them can be taken, so 0 is
    // reported.
    return state_->closed ? 0 : state_->available;
}

}  // namespace torvi::platform
