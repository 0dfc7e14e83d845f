#pragma once
// A latest-value channel: one sender, any number of receivers.
//
// The channel always holds one value. `send` replaces it and wakes every receiver without
// waiting for them; a receiver that is slow sees only the newest value, intermediate ones are
// skipped. Each receiver remembers the version it has seen. When the sender is destroyed the
// receivers learn that no further value can come. Any thread may send or read; waiting happens
// in a task.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/notify.h"

namespace torvi::platform {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> receivers;

    // Wakes every live receiver; call without holding the mutex.
    void wake(std::vector<std::shared_ptr<Notify>> live) {
        for (auto& receiver : live) receiver->notify();
    }

    std::vector<std::shared_ptr<Notify>> live_receivers() {
        std::vector<std::shared_ptr<Notify>> live;
        std::erase_if(receivers, [&](const std::weak_ptr<Notify>& weak) {
            auto strong = weak.lock();
            if (!strong) return true;
            live.push_back(std::move(strong));
            return false;
        });
        return live;
    }
};

}  // namespace detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // A copy of the current value; does not mark it as seen.
    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, which is marked as seen.
    T take() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // True when a value newer than the last seen one is held.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // True when the sender is gone.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Waits until a value newer than the last seen one is held and marks it as seen: true.
    // False once the sender is gone and no unseen value remains.
    Task<bool> changed() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (state_->closed) co_return false;
            }
            co_await wakeup_->wait();
        }
    }

    // Waits until the held value satisfies `accept`, the current value counting first, and
    // returns it; none once the sender is gone and the value can no longer change.
    Task<std::optional<T>> wait_for(std::function<bool(const T&)> accept) {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                seen_ = state_->version;
                if (accept(state_->value)) co_return state_->value;
                if (state_->closed) co_return std::nullopt;
            }
            co_await wakeup_->wait();
        }
    }

private:
    template <class>
    friend class WatchSender;

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
        : state_(std::move(state)), wakeup_(std::make_shared<Notify>()) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        state_->receivers.push_back(wakeup_);
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::shared_ptr<Notify> wakeup_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial)
        : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    ~WatchSender() { close(); }
    WatchSender(WatchSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }

    // Replaces the value and wakes every receiver; never waits.
    void send(T value) {
        std::vector<std::shared_ptr<Notify>> live;
        {
            std::lock_guard lock(state_->mutex);
            state_->value = std::move(value);
            ++state_->version;
            live = state_->live_receivers();
        }
        state_->wake(std::move(live));
    }

    // A copy of the current value.
    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value: it reports a change only at the next send.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    void close() {
        if (!state_) return;
        std::vector<std::shared_ptr<Notify>> live;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            live = state_->live_receivers();
        }
        state_->wake(std::move(live));
        state_.reset();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace torvi::platform
