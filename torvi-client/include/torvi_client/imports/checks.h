#pragma once
// The checks that guard task imports on both sides of the wire: the binding
// list against the batch, the planned bindings against the stored and pending
// ones, and the service's preview, receipt and workspace state against the
// batch. Each returns the first failure it meets and changes nothing.
//
// Thread contract: pure functions, any thread, except `check_plan_mappings`,
// which reads the cache database under the coordinator's cache lock.

#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/imports/journal.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/import_request.h"

namespace torvi_client::imports {

// The binding list covers exactly the batch's repository keys, each once, with UUID worktree
// ids (any spelling) that name distinct worktrees as UUID values.
std::expected<void, ClientError> validate_bindings(const torvi_tasks::ImportRequest& request,
                                                   const Bindings& bindings);

// Each task's planned bindings equal those stored for its source task and those of every
// pending import of the namespace that names it.
std::expected<void, ClientError> check_plan_mappings(sqlite::Database& database,
                                                     const torvi_tasks::ImportRequest& request,
                                                     const Bindings& bindings);

// The reply's "items" when its namespace is the batch's and its items carry exactly the
// batch's source keys, one item per task.
std::expected<nlohmann::json, ClientError> matching_items(const torvi_tasks::ImportRequest& request,
                                                          const nlohmann::json& reply);

// A preview: actions "create", "existing" or "conflict", a present "task_id" a UUID, "ready"
// true exactly when nothing conflicts.
std::expected<void, ClientError> validate_preview(const torvi_tasks::ImportRequest& request,
                                                  const nlohmann::json& reply);

// A receipt: actions "created" or "existing", distinct UUID task ids; its items reduced to
// "action", "source_key" and "task_id", in reply order.
std::expected<std::vector<nlohmann::json>, ClientError> validate_receipt(
    const torvi_tasks::ImportRequest& request, const nlohmann::json& reply);

// The view's task rows show every task of the batch as the receipt named it, with the batch's
// content; "Workspace state requires synchronization." otherwise.
std::expected<void, ClientError> validate_canonical(const ServerRows& tasks,
                                                    const torvi_tasks::ImportRequest& request,
                                                    const std::vector<nlohmann::json>& items);

}  // namespace torvi_client::imports
