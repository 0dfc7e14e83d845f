// A task edit: the complete new editable values of one task and the version
// they are based on. Plain value; validate is pure: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "torvi_tasks/lifecycle/task_status.h"

namespace torvi_tasks::lifecycle {

struct TaskEdit {
    std::int64_t expected_version = 0;
    std::string title;
    std::string description;
    std::string acceptance_criteria;
    std::string assignee_user_id;  // kept exactly as the caller wrote it
    TaskStatus status = TaskStatus::todo;
    std::optional<std::string> blocked_reason;  // present exactly when blocked

    bool operator==(const TaskEdit&) const = default;

    // Both forms write every key, "blocked_reason" as null when none; reading
    // takes a missing "blocked_reason" as none, or an array of seven values.
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("expected_version", &TaskEdit::expected_version),
                            json::field("title", &TaskEdit::title),
                            json::field("description", &TaskEdit::description),
                            json::field("acceptance_criteria", &TaskEdit::acceptance_criteria),
                            json::field("assignee_user_id", &TaskEdit::assignee_user_id),
                            json::field("status", &TaskEdit::status),
                            json::field("blocked_reason", &TaskEdit::blocked_reason));
    }

    // The first broken rule, in order: "invalid_task_version",
    // "invalid_task_title", "invalid_task_description",
    // "invalid_acceptance_criteria", "invalid_assignee",
    // "invalid_blocked_reason".
    std::expected<void, std::string_view> validate() const;
};

}  // namespace torvi_tasks::lifecycle

// Compiled once, in torvi-tasks/src/lifecycle/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::lifecycle::TaskEdit);
