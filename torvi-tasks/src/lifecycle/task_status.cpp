#include "torvi_tasks/lifecycle/task_status.h"

#include <array>
#include <utility>

namespace torvi_tasks::lifecycle {
namespace {

constexpr std::array<std::pair<TaskStatus, std::string_view>, 5> kNames{{
    {TaskStatus::todo, "todo"},
    {TaskStatus::in_progress, "in_progress"},
    {TaskStatus::in_review, "in_review"},
    {TaskStatus::blocked, "blocked"},
    {TaskStatus::done, "done"},
}};

}  // namespace

std::string_view name(TaskStatus status) {
    for (const auto& [value, text] : kNames) {
        if (value == status) return text;
    }
    return {};
}

std::optional<TaskStatus> task_status_named(std::string_view text) {
    for (const auto& [value, known] : kNames) {
        if (known == text) return value;
    }
    return std::nullopt;
}

}  // namespace torvi_tasks::lifecycle
