// Task queries: "task_query" {"query"} (the cached query result's value form).
#include <string>

#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace torvi::workspace_ops::task_queries {
namespace {

// A missing query and one that does not read as a TaskQuery both answer kBadArguments, and neither
// reaches the coordinator. The query is moved into the task, so it must not be used after that
// call.
Outcome task_query(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    auto given = arguments.find("query");
    if (given == arguments.end()) return std::unexpected(std::string(kBadArguments));
    auto query = json::read_value<torvi_tasks::lifecycle::TaskQuery>(*given);
    if (!query) return std::unexpected(std::string(kBadArguments));
    auto result = runtime().block_on(coordinator.task_query(std::move(*query)));
    if (!result) return std::unexpected(result.error().sentence());
    // The result is dumped directly, with no to_value step as a record would need.
    return json::dump(*result);
}

const Register query("task_query", &task_query);

}  // namespace
}  // namespace torvi::workspace_ops::task_queries
