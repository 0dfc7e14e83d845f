// The status a task edit sets. Plain value: any thread.
#pragma once

#include <optional>
#include <string_view>

namespace torvi_tasks::lifecycle {

enum class TaskStatus { todo, in_progress, in_review, blocked, done };

// "todo", "in_progress", "in_review", "blocked" or "done".
std::string_view name(TaskStatus status);

// The status of exactly one of the five names (letter case counts).
std::optional<TaskStatus> task_status_named(std::string_view name);

}  // namespace torvi_tasks::lifecycle
