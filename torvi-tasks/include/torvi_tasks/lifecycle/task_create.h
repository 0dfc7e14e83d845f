// A new-task request and its optional placement in a task group. Plain
// values; validate is pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace torvi_tasks::lifecycle {

struct TaskCreateGroup {
    std::string release_id;  // kept exactly as the caller wrote it
    std::int64_t expected_version = 0;

    bool operator==(const TaskCreateGroup&) const = default;
};

struct TaskCreate {
    std::string title;
    std::string assignee_user_id;  // kept exactly as the caller wrote it
    std::string description;       // empty when the creator gave none
    std::optional<TaskCreateGroup> group;

    bool operator==(const TaskCreate&) const = default;

    // The first broken rule, in order: "invalid_task_title",
    // "invalid_task_description", "invalid_assignee", "invalid_task_group".
    std::expected<void, std::string_view> validate() const;
};

}  // namespace torvi_tasks::lifecycle
