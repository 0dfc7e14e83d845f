#pragma once
// The publication watcher: one task of the asynchronous runtime that, at each tick, takes one
// enabled "commit" source of this device in turn and publishes its worktree's head when it
// differs from the head last found published. It only tries the operation lock and skips a
// tick that finds a command running; a head-read or publication problem is recorded on the
// source's `error`. It ends by itself at the first tick that finds the application shutting
// down; otherwise it runs until stopped.
//
// Sources are taken in a stable order, by id: each pass takes the next id after the one taken
// last (wrapping), so every candidate is inspected once every N ticks whatever the passes
// store meanwhile, and sources added or removed take their place in that order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/platform/timer.h"
#include "torvi/shell/app.h"

namespace torvi::shell::reviews {

inline constexpr std::chrono::seconds watch_interval{5};

// The watcher's clock: the first tick at once, then every `interval` counted from the first;
// ticks missed while a pass ran are skipped and the next falls on the next multiple of the
// interval. `now` is the time on a monotonic clock and `sleep` waits, so tests drive both.
// One task at a time.
class Ticks {
  public:
    using Now = std::function<platform::Duration()>;
    using Sleep = std::function<platform::Task<void>(platform::Duration)>;

    Ticks(Now now, Sleep sleep, platform::Duration interval = watch_interval);
    // The steady clock and the runtime's timer.
    static Ticks steady();

    // Waits for the next tick.
    platform::Task<void> next();

  private:
    Now now_;
    Sleep sleep_;
    platform::Duration interval_;
    std::optional<platform::Duration> start_;
    std::uint64_t tick_ = 0;  // the index of the last tick, counted from the first
};

// The passes of one watcher, remembering the source taken last.
class Watcher {
  public:
    struct Pass {
        bool ended = false;                // the application is shutting down
        std::optional<std::string> taken;  // the id of the source inspected
    };
    // One tick's work.
    platform::Task<Pass> pass(AppHandle app);

  private:
    std::optional<std::string> last_taken_;
};

platform::Task<void> watch(AppHandle app);
platform::Task<void> watch(AppHandle app, Ticks ticks);

}  // namespace torvi::shell::reviews
