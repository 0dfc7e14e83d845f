#pragma once
// A mutual-exclusion lock for tasks: `lock` waits without blocking a thread, and the movable
// guard releases it when destroyed, on any thread. Not reentrant. Any thread.

#include <optional>

#include "torvi/platform/async.h"
#include "torvi/platform/semaphore.h"

namespace torvi::platform {

class AsyncMutex {
public:
    using Guard = Semaphore::Permit;

    AsyncMutex() : permit_(1) {}

    // Waits until the lock is free and takes it.
    Task<Guard> lock();

    // The lock, or none when another guard holds it.
    std::optional<Guard> try_lock() { return permit_.try_acquire(); }

private:
    Semaphore permit_;
};

}  // namespace torvi::platform
