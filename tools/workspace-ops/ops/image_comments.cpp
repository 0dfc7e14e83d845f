// Image comments: "publish_image_comment" {task_id, task_version, body,
// stage_ids, origin?, operation_id?} and "retry_image_operation"
// {operation_id} (the saved operation's value form), "image_operations"
// {task_id} (the task's operations, oldest first). Without an origin, the
// user's own.
#include <optional>
#include <string>
#include <vector>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/attachments/operations.h"

namespace torvi::workspace_ops::image_comments {
namespace {

using torvi_client::attachments::ImageOrigin;

// The whole line is checked before the coordinator is called, so a malformed member is refused and
// nothing is published. Once the checks pass, the op blocks until the coordinator's asynchronous
// work ends and hands its outcome to answer.
Outcome publish(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    const auto body = text(arguments, "body");
    const auto version = arguments.find("task_version");
    const auto stages = arguments.find("stage_ids");
    if (!task || !body || version == arguments.end() || !version->is_number_integer() ||
        stages == arguments.end() || !stages->is_array())
        return bad_arguments();
    std::vector<std::string> stage_ids;
    // One entry that is not text refuses the whole line instead of being skipped. Order and
    // duplicates are kept as given, and an empty array passes this check and goes on as an empty
    // list.
    for (const auto& stage : *stages) {
        if (!stage.is_string()) return bad_arguments();
        stage_ids.push_back(stage.get<std::string>());
    }
    ImageOrigin origin = ImageOrigin::manual();
    // Only an absent origin keeps the manual one. A null is still given to read_value, unlike the
    // null operation_id below, which counts as absent.
    if (const auto given = arguments.find("origin"); given != arguments.end()) {
        auto read = json::read_value<ImageOrigin>(*given);
        if (!read) return bad_arguments();
        origin = std::move(*read);
    }
    std::optional<std::string> operation_id;
    // Absent and null both leave the optional empty; a number such as 7 is refused.
    if (const auto given = arguments.find("operation_id");
        given != arguments.end() && !given->is_null()) {
        if (!given->is_string()) return bad_arguments();
        operation_id = given->get<std::string>();
    }
    return answer(runtime().block_on(coordinator.publish_image_comment(
        *task, version->get<std::int64_t>(), *body, std::move(stage_ids), std::move(origin),
        std::move(operation_id))));
}

Outcome retry(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto operation_id = text(arguments, "operation_id");
    if (!operation_id) return bad_arguments();
    return answer(runtime().block_on(coordinator.retry_image_operation(*operation_id)));
}

// No block_on here: image_operations hands back its result directly, while publish and retry wait
// on asynchronous work.
Outcome list(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const auto task = text(arguments, "task_id");
    if (!task) return bad_arguments();
    return answer(coordinator.image_operations(*task));
}

// Each constant ties an operation name to its handler when it is constructed. Nothing else in this
// file reads these variables, so the string is the part that must stay stable.
const Register published("publish_image_comment", &publish);
const Register retried("retry_image_operation", &retry);
const Register listed("image_operations", &list);

}  // namespace
}  // namespace torvi::workspace_ops::image_comments
