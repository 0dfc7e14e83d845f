#pragma once
// A value behind a first-come-first-served asynchronous lock: tasks wait for it without
// blocking a thread, in arrival order. The access object holds the lock and reaches the value;
// it releases the lock when destroyed, on any thread. Any thread.

#include <optional>
#include <utility>

#include "torvi/platform/async.h"
#include "torvi/platform/fair_mutex.h"

namespace torvi::shell {

template <class T>
class Locked {
  public:
    class Access {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Locked;
        Access(platform::FairMutex::Guard guard, T& value)
            : guard_(std::move(guard)), value_(&value) {}
        platform::FairMutex::Guard guard_;
        T* value_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    platform::Task<Access> lock() {
        auto guard = co_await mutex_.lock();
        co_return Access(std::move(guard), value_);
    }

    std::optional<Access> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Access(std::move(*guard), value_);
    }

  private:
    platform::FairMutex mutex_;
    T value_{};
};

}  // namespace torvi::shell
