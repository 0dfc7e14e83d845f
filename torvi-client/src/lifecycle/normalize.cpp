#include "torvi_client/lifecycle/normalize.h"

namespace torvi_client::lifecycle {
namespace {

// A null row becomes an object of the defaults; rows of another type stay as they are.
void add_missing(ServerRow& row, const char* name, const nlohmann::json& value) {
    if (row.is_null()) row = nlohmann::json::object();
    if (row.is_object() && !row.contains(name)) row[name] = value;
}

}  // namespace

void normalize(ClientView& view) {
    for (ServerRow& task : view.tasks) {
        add_missing(task, "status", "todo");
        add_missing(task, "acceptance_criteria", "");
        add_missing(task, "blocked_reason", nullptr);
    }
    for (ServerRow& binding : view.bindings) add_missing(binding, "active", true);
}

}  // namespace torvi_client::lifecycle
