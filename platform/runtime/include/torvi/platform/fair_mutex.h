#pragma once
// A first-come-first-served mutual-exclusion lock for tasks. A release hands the lock straight
// to the oldest waiter, so a task that arrives later never overtakes one already waiting:
// `try_lock` fails while the lock is held or anyone waits. A waiter stopped while it waits
// leaves the queue (or passes on a lock handed to it meanwhile). The movable guard releases the
// lock when destroyed, on any thread. Not reentrant. Any thread.

#include <cstddef>
#include <memory>
#include <optional>

#include "torvi/platform/async.h"

namespace torvi::platform {

class FairMutex {
    struct State;

  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();

      private:
        friend class FairMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    FairMutex();
    ~FairMutex();
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    // Waits behind every earlier waiter, then holds the lock.
    Task<Guard> lock();

    // The lock, or none when it is held or a task waits for it.
    std::optional<Guard> try_lock();

    // True while a guard holds the lock, and how many tasks wait for it (hints: either may
    // change at once).
    bool locked() const;
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace torvi::platform
