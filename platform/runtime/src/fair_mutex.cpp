#include "torvi/platform/fair_mutex.h"

#include <list>
#include <mutex>
#include <utility>

#include "torvi/platform/notify.h"

namespace torvi::platform {

struct FairMutex::State {
    struct Waiter {
        Notify wakeup;
        bool granted = false;  // under `mutex`: the lock was handed to this waiter
    };

    std::mutex mutex;
    bool held = false;
    std::list<std::shared_ptr<Waiter>> waiters;

    // Gives the lock to the oldest waiter, or frees it when nobody waits.
    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        next->wakeup.notify();
    }

    // Held by a waiting frame: if the frame ends before it took the lock (stopped, or destroyed
    // with the runtime), it leaves the queue, or passes on the lock that was handed to it.
    class Ticket {
      public:
        Ticket(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
            : state_(std::move(state)), waiter_(std::move(waiter)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            if (taken_) return;
            bool granted = false;
            {
                std::lock_guard lock(state_->mutex);
                granted = waiter_->granted;
                if (!granted) state_->waiters.remove(waiter_);
            }
            if (granted) state_->release();
        }

        bool granted() const {
            std::lock_guard lock(state_->mutex);
            return waiter_->granted;
        }
        Notify& wakeup() { return waiter_->wakeup; }
        void take() { taken_ = true; }

      private:
        std::shared_ptr<State> state_;
        std::shared_ptr<Waiter> waiter_;
        bool taken_ = false;
    };
};

FairMutex::Guard& FairMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (state_) state_->release();
        state_ = std::move(other.state_);
    }
    return *this;
}

FairMutex::Guard::~Guard() {
    if (state_) state_->release();
}

FairMutex::FairMutex() : state_(std::make_shared<State>()) {}
FairMutex::~FairMutex() = default;

Task<FairMutex::Guard> FairMutex::lock() {
    // Held by the frame so that a mutex destroyed while this waits stays valid.
    std::shared_ptr<State> state = state_;
    auto waiter = std::make_shared<State::Waiter>();
    {
        std::lock_guard lock(state->mutex);
        if (!state->held) {
            state->held = true;
            co_return Guard(state);
        }
        state->waiters.push_back(waiter);
    }
    State::Ticket ticket(state, waiter);
    // The wake-up keeps one permit, so a hand-over before this wait starts is not lost.
    while (!ticket.granted()) co_await ticket.wakeup().wait();
    ticket.take();
    co_return Guard(state);
}

std::optional<FairMutex::Guard> FairMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Guard(state_);
}

bool FairMutex::locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::size_t FairMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace torvi::platform
