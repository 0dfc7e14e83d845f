// The status a task edit sets. Plain value: any thread.
#pragma once

#include <optional>
#include <string_view>

#include "torvi/json/record.h"

namespace torvi_tasks::lifecycle {

enum class TaskStatus { todo, in_progress, in_review, blocked, done };

// Written as its name; {"in_review":null} reads too.
constexpr auto json_units(TaskStatus) {
    return torvi::json::units<TaskStatus>({{TaskStatus::todo, "todo"},
                                           {TaskStatus::in_progress, "in_progress"},
                                           {TaskStatus::in_review, "in_review"},
                                           {TaskStatus::blocked, "blocked"},
                                           {TaskStatus::done, "done"}})
        .with_object_form();
}

// "todo", "in_progress", "in_review", "blocked" or "done".
std::string_view name(TaskStatus status);

}  // namespace torvi_tasks::lifecycle
