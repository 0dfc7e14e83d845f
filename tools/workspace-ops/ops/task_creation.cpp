// Task creation: "create_task" {"title"} (the view in its text form) and
// "create_task_from_request" {"request"} ({"view", "task_id"}).
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/client_view.h"
#include "torvi_tasks/lifecycle/task_create.h"

namespace torvi::workspace_ops::task_creation {
namespace {

// Runs the coordinator's task to its end on the shared runtime, so the answer is built only once
// creation has succeeded or failed. The title is checked for its type only; an empty one is passed
// on.
Outcome create_task(const torvi_client::Coordinator& coordinator,
                    const nlohmann::json& arguments) {
    auto title = arguments.find("title");
    if (title == arguments.end() || !title->is_string())
        return std::unexpected(std::string(kBadArguments));
    auto view = runtime().block_on(coordinator.create_task(title->get<std::string>()));
    if (!view) return std::unexpected(view.error().sentence());
    // Two dereferences: the first unwraps the expected, the second reaches the view that its value
    // points to.
    return torvi_client::view_text(**view);
}

Outcome create_task_from_request(const torvi_client::Coordinator& coordinator,
                                 const nlohmann::json& arguments) {
    if (!arguments.contains("request")) return std::unexpected(std::string(kBadArguments));
    auto request = json::read_value<torvi_tasks::lifecycle::TaskCreate>(arguments.at("request"));
    if (!request) return std::unexpected(std::string(kBadArguments));
    auto receipt = runtime().block_on(coordinator.create_task_from_request(std::move(*request)));
    if (!receipt) return std::unexpected(receipt.error().sentence());
    // The view is already JSON text, so it is spliced in as it stands; dumping it again would turn
    // it into a quoted string. The id goes through json::dump to be quoted and escaped: a string
    // id t1 ends the line with ,"task_id":"t1"}.
    return R"({"view":)" + torvi_client::view_text(*receipt->view) +
           R"(,"task_id":)" + json::dump(nlohmann::json(receipt->task_id)) + "}";
}

const Register plain("create_task", &create_task);
const Register from_request("create_task_from_request", &create_task_from_request);

}  // namespace
}  // namespace torvi::workspace_ops::task_creation
