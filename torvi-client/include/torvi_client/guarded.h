#pragma once
// A value reachable only while its blocking lock is held: `lock` waits for
// the mutex and hands out a guard through which the value is used; the lock
// is released when the guard goes. Hold it for short synchronous steps only,
// never across an await. Any thread.

#include <mutex>
#include <utility>

namespace torvi_client {

template <class T>
class Guarded {
  public:
    class Guard {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Guarded;
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    template <class... Arguments>
    explicit Guarded(Arguments&&... arguments) : value_(std::forward<Arguments>(arguments)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Guard lock() { return Guard(mutex_, value_); }

  private:
    std::mutex mutex_;
    T value_;
};

}  // namespace torvi_client
