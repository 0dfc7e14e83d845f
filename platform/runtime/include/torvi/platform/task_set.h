#pragma once
// The tasks one owner started (a server's connections): finished ones are
// pruned as new ones come, and whatever still runs is stopped when the set
// goes. Used by one task at a time.

#include <algorithm>
#include <vector>

#include "torvi/platform/runtime.h"

namespace torvi::platform {

struct TaskSet {
    std::vector<TaskHandle> tasks;

    // Forgets the tasks that have ended.
    void prune() {
        std::erase_if(tasks, [](const TaskHandle& task) { return task.finished(); });
    }
    ~TaskSet() {
        for (auto& task : tasks) task.cancel();
    }
};

}  // namespace torvi::platform
