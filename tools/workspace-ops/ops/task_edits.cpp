// Task edits: "update_task" {"task_id", "request", "operation_id"?} and "retry_task_edit"
// {"operation_id"} (the saved edit's value form), "task_edit_operations" {"before"?} (a page
// of the history).
#include <cstdint>
#include <optional>
#include <string>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_tasks/lifecycle/task_edit.h"

namespace torvi::workspace_ops::task_edits {
namespace {

// Checks all the arguments before the coordinator is called, so a bad one starts no edit. Here
// "request" needs only to be present; its shape is judged by the TaskEdit reader below.
Outcome update_task(const torvi_client::Coordinator& coordinator,
                    const nlohmann::json& arguments) {
    auto task_id = arguments.find("task_id");
    auto request = arguments.find("request");
    auto operation_id = arguments.find("operation_id");
    if (task_id == arguments.end() || !task_id->is_string() || request == arguments.end())
        return bad_arguments();
    std::optional<std::string> identity;
    // A missing or null operation_id leaves identity empty, and the coordinator is then called
    // without one. Any other value that is not a string is refused rather than ignored, so a
    // caller's mistyped id is not silently dropped.
    if (operation_id != arguments.end() && !operation_id->is_null()) {
        if (!operation_id->is_string()) return bad_arguments();
        identity = operation_id->get<std::string>();
    }
    auto edit = json::read_value<torvi_tasks::lifecycle::TaskEdit>(*request);
    if (!edit) return bad_arguments();
    return answer(runtime().block_on(
        coordinator.update_task(task_id->get<std::string>(), std::move(*edit), identity)));
}

Outcome retry_task_edit(const torvi_client::Coordinator& coordinator,
                        const nlohmann::json& arguments) {
    auto operation_id = arguments.find("operation_id");
    if (operation_id == arguments.end() || !operation_id->is_string()) return bad_arguments();
    return answer(
        runtime().block_on(coordinator.retry_task_edit(operation_id->get<std::string>())));
}

// Unlike the two ops above, this one needs no block_on: the coordinator gives the page directly,
// not as a task.
Outcome task_edit_operations(const torvi_client::Coordinator& coordinator,
                             const nlohmann::json& arguments) {
    std::optional<std::int64_t> before;
    // Missing and null both mean no cursor. A given one must be a JSON integer: 12 is taken, while
    // 12.0 and "12" are refused, because nlohmann keeps 12.0 as a float.
    if (auto given = arguments.find("before"); given != arguments.end() && !given->is_null()) {
        if (!given->is_number_integer()) return bad_arguments();
        before = given->get<std::int64_t>();
    }
    return answer(coordinator.task_edit_operations_page(before));
}

const Register update("update_task", &update_task);
const Register retry("retry_task_edit", &retry_task_edit);
const Register history("task_edit_operations", &task_edit_operations);

}  // namespace
}  // namespace torvi::workspace_ops::task_edits
