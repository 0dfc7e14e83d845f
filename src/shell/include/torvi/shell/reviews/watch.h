#pragma once
// The review publication watcher: a task that wakes every 5 seconds and ends by itself at the
// first tick that finds the application shutting down; otherwise it runs until stopped.

#include <chrono>

#include "torvi/platform/async.h"
#include "torvi/shell/app.h"

namespace torvi::shell::reviews {

inline constexpr std::chrono::seconds watch_interval{5};

platform::Task<void> watch(AppHandle app);

}  // namespace torvi::shell::reviews
