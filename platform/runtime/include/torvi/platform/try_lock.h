#pragma once
// A single-permit lock that is only ever tried, never waited for.
//
// `try_lock` hands out the permit as a movable guard or refuses at once; the guard gives the
// permit back when it is destroyed, on whichever thread that happens, so a task may hold it
// across awaits that resume on another runtime thread. Any thread.

#include <atomic>
#include <memory>
#include <optional>

namespace torvi::platform {

class TryLock {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                held_ = std::move(other.held_);
            }
            return *this;
        }
        ~Guard() { release(); }

    private:
        friend class TryLock;
        explicit Guard(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
        void release() {
            if (held_) held_->store(false, std::memory_order_release);
            held_.reset();
        }
        std::shared_ptr<std::atomic<bool>> held_;
    };

    TryLock() : held_(std::make_shared<std::atomic<bool>>(false)) {}

    // The permit, or none when another guard holds it.
    std::optional<Guard> try_lock() {
        bool expected = false;
        if (!held_->compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return std::nullopt;
        }
        return Guard(held_);
    }

    bool locked() const { return held_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> held_;
};

}  // namespace torvi::platform
