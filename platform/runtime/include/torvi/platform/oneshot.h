#pragma once
// A one-shot channel: the sender delivers at most one value to the one receiver.
//
// The sender may send from any thread, also from outside the runtime (the window thread answers
// pickers this way). When the sender is destroyed without sending, the receiver gets none instead
// of waiting for ever.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "torvi/platform/async.h"
#include "torvi/platform/notify.h"

namespace torvi::platform {

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    Notify ready;
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Delivers the value; false when the receiver is already gone or a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->value = std::move(value);
            state_->sender_gone = true;
        }
        state_->ready.notify();
        state_.reset();
        return true;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->ready.notify();
        state_.reset();
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // Waits for the value; none when the sender went away without sending one.
    Task<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->value) co_return std::exchange(state_->value, std::nullopt);
                if (state_->sender_gone) co_return std::nullopt;
            }
            co_await state_->ready.wait();
        }
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::OneShotState<T>> state_;
};

// A connected sender and receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace torvi::platform
