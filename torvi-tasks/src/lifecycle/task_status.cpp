/*
 * Takes a status's name from its JSON codec, so both agree.
 */
#include "torvi_tasks/lifecycle/task_status.h"

namespace torvi_tasks::lifecycle {

std::string_view name(TaskStatus status) {
    return torvi::json::Codec<TaskStatus>::name_of(status);
}

}  // namespace torvi_tasks::lifecycle
