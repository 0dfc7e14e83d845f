#include "torvi_tasks/lifecycle/task_status.h"

namespace torvi_tasks::lifecycle {

std::string_view name(TaskStatus status) {
    return torvi::json::Codec<TaskStatus>::name_of(status);
}

std::optional<TaskStatus> task_status_named(std::string_view text) {
    for (const auto& [value, known] : json_units(TaskStatus{}).names) {
        if (known == text) return value;
    }
    return std::nullopt;
}

}  // namespace torvi_tasks::lifecycle
