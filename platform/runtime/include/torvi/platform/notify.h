#pragma once
// A wake-up signal that holds at most one permit.
//
// `notify` wakes one waiting task, or, when none waits, stores a single permit that the next
// `wait` takes at once; notifying again before that wait changes nothing. `notify` may be called
// from any thread, including threads outside the runtime; `wait` runs in a task and is
// abandoned cleanly when the task is stopped.

#include <memory>

#include "torvi/platform/async.h"

namespace torvi::platform {

class Notify {
public:
    Notify();
    ~Notify();
    Notify(Notify&&) noexcept;
    Notify& operator=(Notify&&) noexcept;

    // Wakes one waiter or stores the permit. Any thread.
    void notify();

    // Takes the stored permit without waiting; false when there is none.
    bool try_take();

    // Waits for a permit and takes it.
    Task<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace torvi::platform
