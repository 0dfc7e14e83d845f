#pragma once
// The task import feature's tables in the client cache database, as far as
// the coordinator's opening and saves need them: their creation, and the
// local worktree bindings of every imported task. Under the cache lock.

#include <expected>

#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client::imports {

// Creates `task_imports` and `local_task_repositories` when absent.
std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries of them: the imports and the local bindings.
inline constexpr CarriedTable kCarriedTables[] = {
    {"task_imports", CarriedTable::Counted::operations, "state='pending'"},
    {"local_task_repositories"},
};

// Every row of `local_task_repositories`, by task id. The rows of the task ids in `known`
// (which the caller has just written or compared, in its open transaction) are taken from it
// rather than read again.
std::expected<LocalTaskWorktrees, ClientError> load_local_worktrees(sqlite::Database& database,
                                                                    LocalTaskWorktrees known = {});

}  // namespace torvi_client::imports
