#pragma once
// Task creation's single-row journal as the coordinator reads it, and the receipt of a
// confirmed creation. Plain values; any thread. The loader runs under the cache lock.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/lifecycle/task_create.h"

namespace torvi_client {

// The journal row: the creation's id (also the POST's "Idempotency-Key"), the saved request,
// the service's task id once the POST succeeded, and the saved request's JSON value, which is
// what the POST sends.
struct TaskCreation {
    std::string request_id;
    torvi_tasks::lifecycle::TaskCreate request;
    std::optional<std::string> task_id;
    nlohmann::json request_value;
};

// A confirmed creation: the view after it and the new task's id.
struct TaskCreationReceipt {
    SharedView view;
    std::string task_id;
};

// The journal row, or none when the journal is empty; a row that does not read is the cache
// sentence.
std::expected<std::optional<TaskCreation>, ClientError> load_task_creation_row(
    sqlite::Database& database);

}  // namespace torvi_client
