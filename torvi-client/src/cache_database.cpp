#include "torvi_client/cache_database.h"

#include <limits>

#include "failures.h"
#include "torvi/json/record.h"
#include "torvi/platform/kill_point.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/sentences.h"
#include "torvi_client/server_rows.h"
#include "torvi_client/sqlite/transaction.h"
#include "torvi_client/task_creation.h"
#include "torvi_tasks/lifecycle/task_create.h"

namespace torvi_client {
namespace {

// Runs one statement with text and integer parameters, ignoring rows.
template <class... Parameters>
bool run(sqlite::Database& database, std::string_view sql, const Parameters&... parameters) {
    auto statement = database.prepare(sql);
    if (!statement) return false;
    int index = 0;
    bool bound = true;
    ((bound = bound && statement->bind(++index, parameters).has_value()), ...);
    return bound && statement->run().has_value();
}

}  // namespace

std::expected<void, ClientError> create_task_creation_table(sqlite::Database& database) {
    if (!database.execute(
            "CREATE TABLE IF NOT EXISTS task_creation (id INTEGER PRIMARY KEY CHECK(id=1), "
            "request_id TEXT NOT NULL, title TEXT NOT NULL, task_id TEXT);"))
        return cache_failed();
    auto has_request = database.prepare(
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('task_creation') WHERE name='request')");
    if (!has_request) return cache_failed();
    auto row = has_request->step();
    if (!row || !*row) return cache_failed();
    if (has_request->integer(0) == 0 &&
        !database.execute("ALTER TABLE task_creation ADD COLUMN request TEXT;"))
        return cache_failed();
    return {};
}

std::expected<void, ClientError> create_feedback_receipts_table(sqlite::Database& database) {
    if (!database.execute(
            "CREATE TABLE IF NOT EXISTS feedback_receipts (operation_id TEXT PRIMARY KEY, task_id "
            "TEXT NOT NULL, body TEXT NOT NULL, task_version INTEGER NOT NULL, feedback_id TEXT "
            "NOT NULL);"))
        return cache_failed();
    return {};
}

std::expected<void, ClientError> create_cache_refresh_table(sqlite::Database& database) {
    if (!database.execute(
            "CREATE TABLE IF NOT EXISTS cache_refresh (name TEXT PRIMARY KEY, version INTEGER NOT "
            "NULL);"))
        return cache_failed();
    return {};
}

std::expected<void, ClientError> create_core_tables(sqlite::Database& database) {
    if (!database.execute(std::string(kStateTables))) return cache_failed();
    for (auto create : {create_task_creation_table, create_feedback_receipts_table,
                        create_cache_refresh_table})
        if (auto created = create(database); !created) return created;
    return {};
}

std::expected<bool, ClientError> refresh_mark_set(sqlite::Database& database,
                                                  std::string_view name) {
    auto select = database.prepare("SELECT version FROM cache_refresh WHERE name=?1");
    if (!select || !select->bind(1, name)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    return *row && select->integer(0) > 0;
}

std::expected<std::vector<PendingComment>, ClientError> load_pending(sqlite::Database& database) {
    auto select = database.prepare("SELECT id,task_id,body,state,error FROM outbox ORDER BY rowid");
    if (!select) return cache_failed();
    std::vector<PendingComment> pending;
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return pending;
        auto id = select->text(0);
        auto task_id = select->text(1);
        auto body = select->text(2);
        auto state = select->text(3);
        if (!id || !task_id || !body || !state) return cache_failed();
        pending.push_back(PendingComment{std::move(*id), std::move(*task_id), std::move(*body),
                                         std::move(*state), select->text(4)});
    }
}

std::expected<std::vector<FeedbackReceipt>, ClientError> load_feedback_receipts(
    sqlite::Database& database) {
    auto select = database.prepare(
        "SELECT operation_id,task_id,feedback_id FROM feedback_receipts ORDER BY rowid");
    if (!select) return cache_failed();
    std::vector<FeedbackReceipt> receipts;
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return receipts;
        auto operation_id = select->text(0);
        auto task_id = select->text(1);
        auto feedback_id = select->text(2);
        if (!operation_id || !task_id || !feedback_id) return cache_failed();
        receipts.push_back(
            FeedbackReceipt{std::move(*operation_id), std::move(*task_id), std::move(*feedback_id)});
    }
}

std::expected<std::optional<TaskCreation>, ClientError> load_task_creation_row(
    sqlite::Database& database) {
    auto select = database.prepare("SELECT request_id,request,task_id FROM task_creation WHERE id=1");
    if (!select) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<TaskCreation>{};
    auto request_id = select->text(0);
    auto text = select->text(1);
    if (!request_id || !text) return cache_failed();
    auto request = torvi::json::read_text<torvi_tasks::lifecycle::TaskCreate>(*text);
    if (!request) return cache_failed();
    nlohmann::json value = torvi::json::to_value(*request);
    return std::optional<TaskCreation>{TaskCreation{std::move(*request_id), std::move(*request),
                                                    select->text(2), std::move(value)}};
}

std::expected<std::optional<PendingTaskCreation>, ClientError> load_task_creation(
    sqlite::Database& database) {
    auto row = load_task_creation_row(database);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PendingTaskCreation>{};
    torvi_tasks::lifecycle::TaskCreate& request = (*row)->request;
    return std::optional<PendingTaskCreation>{
        PendingTaskCreation{std::move(request.title), std::move(request.description),
                            std::move(request.assignee_user_id), std::move(request.group)}};
}

std::expected<void, ClientError> reload_journals(sqlite::Database& database, ClientView& view) {
    auto pending = load_pending(database);
    if (!pending) return std::unexpected(pending.error());
    view.pending = std::move(*pending);
    auto receipts = load_feedback_receipts(database);
    if (!receipts) return std::unexpected(receipts.error());
    view.feedback_receipts = std::move(*receipts);
    sort_feedback(view.feedback);
    auto task_creation = load_task_creation(database);
    if (!task_creation) return std::unexpected(task_creation.error());
    view.pending_task_creation = std::move(*task_creation);
    auto worktrees = imports::load_local_worktrees(database);
    if (!worktrees) return std::unexpected(worktrees.error());
    view.local_task_worktrees = std::move(*worktrees);
    return {};
}

ClientView saved_copy(const ClientView& view) {
    ClientView copy = view;
    copy.pending.clear();
    copy.pending_task_creation.reset();
    copy.local_task_worktrees.clear();
    copy.connection = "offline";
    copy.error.reset();
    return copy;
}

std::expected<void, ClientError> save(Store& store, ClientView view,
                                      std::span<const AppliedEvent> events,
                                      const RefreshMarks& marks, const SaveStep& first_step) {
    sqlite::Database& database = store.database;
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    if (first_step)
        if (auto done = first_step(database); !done) return done;

    // Every confirmed comment has a receipt; an existing one stays as it is.
    if (!database.execute("INSERT OR IGNORE INTO feedback_receipts(operation_id,task_id,body,"
                          "task_version,feedback_id) SELECT id,task_id,body,task_version,"
                          "feedback_id FROM outbox WHERE feedback_id IS NOT NULL"))
        return cache_failed();
    // A confirmed comment leaves the outbox once its feedback row is in the view.
    for (const ServerRow& row : view.feedback) {
        if (!row.is_object()) continue;
        auto id = row.find("id");
        if (id == row.end() || !id->is_string()) continue;
        if (!run(database, "DELETE FROM outbox WHERE feedback_id=?1",
                 std::string_view(id->get_ref<const std::string&>())))
            return cache_failed();
    }
    if (!database.execute("DELETE FROM feedback_receipts WHERE operation_id NOT IN (SELECT "
                          "operation_id FROM feedback_receipts ORDER BY rowid DESC LIMIT 100) "
                          "AND operation_id NOT IN (SELECT id FROM outbox)"))
        return cache_failed();

    if (auto reloaded = reload_journals(database, view); !reloaded)
        return std::unexpected(reloaded.error());

    if (!run(database,
             "INSERT INTO canonical VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET value=excluded.value",
             std::string_view(view_text(saved_copy(view)))))
        return cache_failed();
    for (const AppliedEvent& event : events)
        if (!run(database, "INSERT INTO seen VALUES(?1,?2)", event.cursor,
                 std::string_view(event.event_id)))
            return cache_failed();
    const std::int64_t floor = view.cursor < std::numeric_limits<std::int64_t>::min() + kSeenWindow
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : view.cursor - kSeenWindow;
    if (!run(database, "DELETE FROM seen WHERE cursor<?1", floor))
        return cache_failed();
    // The marks commit with the view they describe: a view whose marks could
    // not be written is not saved either.
    if (marks.feedback_chronology &&
        !database.execute("INSERT INTO cache_refresh(name,version) VALUES('feedback_chronology',1) "
                          "ON CONFLICT(name) DO UPDATE SET version=excluded.version"))
        return cache_failed();
    if (marks.task_lifecycle &&
        !database.execute("INSERT OR REPLACE INTO cache_refresh(name,version) "
                          "VALUES('task_lifecycle',1)"))
        return cache_failed();
    if (marks.review_decisions &&
        !database.execute("INSERT OR REPLACE INTO cache_refresh(name,version) "
                          "VALUES('review_decisions',1)"))
        return cache_failed();
    torvi::platform::kill_point("save.committing");
    if (!transaction->commit()) return cache_failed();
    torvi::platform::kill_point("save.committed");

    store.view = std::make_shared<const ClientView>(std::move(view));
    return {};
}

}  // namespace torvi_client
