/*
 * Creates the two tables behind task imports and loads the map from task id to repository
 * bindings. The tables must exist before any import statement is prepared; creating them again
 * leaves existing rows alone. Loading takes its task ids from the table and uses bindings the
 * caller already holds to avoid decoding them again.
 */
#include "torvi_client/imports/local_worktrees.h"

#include "../failures.h"
#include "torvi/json/record.h"
#include "torvi_client/sentences.h"

namespace torvi_client::imports {

std::expected<void, ClientError> initialize(sqlite::Database& database) {
    if (!database.execute(
            "CREATE TABLE IF NOT EXISTS task_imports (import_id TEXT PRIMARY KEY, request TEXT NOT "
            "NULL, bindings TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN "
            "('pending','confirmed','failed')), receipt TEXT, error TEXT); CREATE TABLE IF NOT "
            "EXISTS local_task_repositories (task_id TEXT PRIMARY KEY, source_namespace TEXT NOT "
            "NULL, source_key TEXT NOT NULL, bindings TEXT NOT NULL, UNIQUE(source_namespace, "
            "source_key));"))
        return cache_failed();
    return {};
}

std::expected<LocalTaskWorktrees, ClientError> load_local_worktrees(sqlite::Database& database,
                                                                    LocalTaskWorktrees known) {
    auto kept_select =
        database.kept("SELECT task_id,bindings FROM local_task_repositories ORDER BY task_id");
    if (!kept_select) return cache_failed();
    sqlite::Statement& select = **kept_select;
    LocalTaskWorktrees worktrees;
    while (true) {
        auto row = select.step();
        if (!row) return cache_failed();
        if (!*row) return worktrees;
        auto task_id = select.text(0);
        if (!task_id) return cache_failed();
        // Held bindings are taken without being compared with the row, so they must already match
        // it. An entry in known without a row is dropped.
        if (auto held = known.find(*task_id); held != known.end()) {
            worktrees[*task_id] = std::move(held->second);
            continue;
        }
        auto bindings_text = select.text(1);
        if (!bindings_text) return cache_failed();
        auto bindings = torvi::json::read_text<std::vector<ImportRepositoryBinding>>(*bindings_text);
        if (!bindings) return cache_failed();
        worktrees[*task_id] = std::move(*bindings);
    }
}

}  // namespace torvi_client::imports
