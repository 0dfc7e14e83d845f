/*
 * Keeps the client's view and its journals in SQLite and loads them back. The journals, such as
 * the outbox, the feedback receipts and the task creation, live in their own tables, and
 * reload_journals copies them into a view. save ties this together in one transaction: it settles
 * the journals, reloads them, writes the view as JSON text, records the applied events and refresh
 * marks, and commits. Only then does it replace the view in the store, so memory does not run
 * ahead of the database. The tables must be created before anything is loaded or saved.
 */
#include "torvi_client/cache_database.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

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

// Runs one statement with text and integer parameters, ignoring rows. The statements are
// kept with the connection: a save runs each of them every time.
template <class... Parameters>
bool run(sqlite::Database& database, std::string_view sql, const Parameters&... parameters) {
    auto kept_statement = database.kept(sql);
    if (!kept_statement) return false;
    sqlite::Statement& statement = **kept_statement;
    // SQLite numbers parameters from 1, so the index is raised before each bind: the first
    // argument goes to ?1, the second to ?2. After a failed bind the remaining ones are skipped
    // and the statement is not run.
    int index = 0;
    bool bound = true;
    ((bound = bound && statement.bind(++index, parameters).has_value()), ...);
    return bound && statement.run().has_value();
}

// Whether the outbox holds a comment the service confirmed.
std::expected<bool, ClientError> any_confirmed_comment(sqlite::Database& database) {
    auto kept_select =
        database.kept("SELECT EXISTS(SELECT 1 FROM outbox WHERE feedback_id IS NOT NULL)");
    if (!kept_select) return cache_failed();
    sqlite::Statement& select = **kept_select;
    auto row = select.step();
    // SELECT EXISTS gives one row even for an empty outbox, so having no row here is a failure and
    // not a "no".
    if (!row || !*row) return cache_failed();
    return select.integer(0) != 0;
}

}  // namespace

// The request column is added separately because CREATE TABLE IF NOT EXISTS does not alter a table
// that already exists. A new table takes the same path, as the CREATE text lacks the column too.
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
    // The check is needed because SQLite refuses to add a column that is already there, which
    // would make the second start fail. The new column allows NULL, so rows already stored get no
    // request text.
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

// Stops at the first failure and returns it. No transaction is opened here, so tables created
// before the failure may remain; the three listed functions can be run again over them.
std::expected<void, ClientError> create_core_tables(sqlite::Database& database) {
    if (!database.execute(std::string(kStateTables))) return cache_failed();
    for (auto create : {create_task_creation_table, create_feedback_receipts_table,
                        create_cache_refresh_table})
        if (auto created = create(database); !created) return created;
    return {};
}

// A name with no row counts as not set, and so does a version of 0 or less. Only a database error
// is reported as a failure.
std::expected<bool, ClientError> refresh_mark_set(sqlite::Database& database,
                                                  std::string_view name) {
    auto select = database.prepare("SELECT version FROM cache_refresh WHERE name=?1");
    if (!select || !select->bind(1, name)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    return *row && select->integer(0) > 0;
}

// Returns the comments in rowid order. One unreadable row fails the whole load, so a caller never
// takes a partial list for the full one.
std::expected<std::vector<PendingComment>, ClientError> load_pending(sqlite::Database& database) {
    auto kept_select =
        database.kept("SELECT id,task_id,body,state,error FROM outbox ORDER BY rowid");
    if (!kept_select) return cache_failed();
    sqlite::Statement& select = **kept_select;
    std::vector<PendingComment> pending;
    while (true) {
        auto row = select.step();
        if (!row) return cache_failed();
        if (!*row) return pending;
        auto id = select.text(0);
        auto task_id = select.text(1);
        auto body = select.text(2);
        auto state = select.text(3);
        if (!id || !task_id || !body || !state) return cache_failed();
        // The error column is passed on unchecked, unlike the four before it, because a comment
        // without an error is normal.
        pending.push_back(PendingComment{std::move(*id), std::move(*task_id), std::move(*body),
                                         std::move(*state), select.text(4)});
    }
}

std::expected<std::vector<FeedbackReceipt>, ClientError> load_feedback_receipts(
    sqlite::Database& database) {
    auto kept_select = database.kept(
        "SELECT operation_id,task_id,feedback_id FROM feedback_receipts ORDER BY rowid");
    if (!kept_select) return cache_failed();
    sqlite::Statement& select = **kept_select;
    std::vector<FeedbackReceipt> receipts;
    while (true) {
        auto row = select.step();
        if (!row) return cache_failed();
        if (!*row) return receipts;
        auto operation_id = select.text(0);
        auto task_id = select.text(1);
        auto feedback_id = select.text(2);
        if (!operation_id || !task_id || !feedback_id) return cache_failed();
        receipts.push_back(
            FeedbackReceipt{std::move(*operation_id), std::move(*task_id), std::move(*feedback_id)});
    }
}

// Distinguishes no creation in progress, an empty optional, from a row that cannot be used, a
// cache failure. A row whose request is NULL or does not parse falls in the second group; a
// missing task_id is accepted.
std::expected<std::optional<TaskCreation>, ClientError> load_task_creation_row(
    sqlite::Database& database) {
    auto kept_select =
        database.kept("SELECT request_id,request,task_id FROM task_creation WHERE id=1");
    if (!kept_select) return cache_failed();
    sqlite::Statement& select = **kept_select;
    auto row = select.step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<TaskCreation>{};
    auto request_id = select.text(0);
    auto text = select.text(1);
    if (!request_id || !text) return cache_failed();
    auto request = torvi::json::read_text<torvi_tasks::lifecycle::TaskCreate>(*text);
    if (!request) return cache_failed();
    // Must come before the return, which moves the request away; taken later, the JSON value would
    // be built from emptied fields.
    nlohmann::json value = torvi::json::to_value(*request);
    return std::optional<TaskCreation>{TaskCreation{std::move(*request_id), std::move(*request),
                                                    select.text(2), std::move(value)}};
}

std::expected<std::optional<PendingTaskCreation>, ClientError> load_task_creation(
    sqlite::Database& database) {
    auto row = load_task_creation_row(database);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<PendingTaskCreation>{};
    // The fields can be moved out because the row is a local copy that ends with this call.
    torvi_tasks::lifecycle::TaskCreate& request = (*row)->request;
    return std::optional<PendingTaskCreation>{
        PendingTaskCreation{std::move(request.title), std::move(request.description),
                            std::move(request.assignee_user_id), std::move(request.group)}};
}

// Overwrites the view's journal fields one after another, so an error leaves the view partly
// updated. save works on its own copy of the view and drops it in that case.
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

// Changes the view while writing and restores it before returning, so nothing else may read the
// same view meanwhile. The saved text has no pending comments, task creation or worktrees, since
// those have their own tables, and it records the connection as "offline" with no error. A view
// loaded from it therefore does not claim a live connection.
void write_saved_text(ClientView& view, std::string& text) {
    // The fields the saved copy leaves out are taken out for the writing and put back.
    struct Aside {
        // Members are initialised in the order they are declared, so this reference must stay
        // first: the ones below read through it. Restoring in the destructor puts the fields back
        // even if the writing throws.
        ClientView& view;
        std::vector<PendingComment> pending = std::move(view.pending);
        std::optional<PendingTaskCreation> task_creation =
            std::exchange(view.pending_task_creation, {});
        LocalTaskWorktrees worktrees = std::move(view.local_task_worktrees);
        std::string connection = std::exchange(view.connection, "offline");
        std::optional<std::string> error = std::exchange(view.error, {});
        ~Aside() {
            view.pending = std::move(pending);
            view.pending_task_creation = std::move(task_creation);
            view.local_task_worktrees = std::move(worktrees);
            view.connection = std::move(connection);
            view.error = std::move(error);
        }
    } aside{view};
    // These two were moved from, not exchanged for a known value; clearing makes sure they are
    // empty whatever the move left behind.
    view.pending.clear();
    view.local_task_worktrees.clear();
    struct Into {
        std::string& text;
        void append(std::string_view bytes) { text.append(bytes); }
        void append(char byte) { text.push_back(byte); }
    } sink{text};
    text.clear();
    // Measured after the fields are set aside, so the size is that of the text actually written.
    text.reserve(torvi::json::text_size(view));
    torvi::json::write_text(sink, view);
}

// Takes the view by value because write_saved_text alters its argument while it works.
std::string saved_text(ClientView view) {
    std::string text;
    write_saved_text(view, text);
    return text;
}

// Works on its own copy of the view, so a failure at any step leaves store.view as it was. The
// steps depend on their order: receipts are written before outbox rows go, journals are reloaded
// after both have changed, and the text is made from the reloaded view.
std::expected<void, ClientError> save(Store& store, ClientView view,
                                      std::span<const AppliedEvent> events,
                                      const RefreshMarks& marks, const SaveStep& first_step) {
    sqlite::Database& database = store.database;
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    // Runs inside the transaction, so the caller's own change commits together with the view or
    // not at all.
    if (first_step)
        if (auto done = first_step(database); !done) return done;

    // Every confirmed comment has a receipt; an existing one stays as it is.
    if (!run(database,
             "INSERT OR IGNORE INTO feedback_receipts(operation_id,task_id,body,"
             "task_version,feedback_id) SELECT id,task_id,body,task_version,"
             "feedback_id FROM outbox WHERE feedback_id IS NOT NULL"))
        return cache_failed();
    // A confirmed comment leaves the outbox once its feedback row is in the view; with no
    // confirmed comment in the outbox there is nothing to look for.
    auto awaiting = any_confirmed_comment(database);
    if (!awaiting) return std::unexpected(awaiting.error());
    // Safe to delete only after the insert above: the receipt is made from the outbox row, and
    // removing the row first would lose the link between operation and feedback.
    if (*awaiting) {
        auto remove = database.kept("DELETE FROM outbox WHERE feedback_id=?1");
        if (!remove) return cache_failed();
        for (const ServerRow& row : std::as_const(view).feedback) {
            // Rows that are not objects, or have no string id, cannot match a comment and are
            // passed over without failing the save.
            if (!row.is_object()) continue;
            auto id = row.find("id");
            if (id == row.end() || !id->is_string()) continue;
            // The same statement runs once per row, and SQLite does not accept new bindings on a
            // statement that has been stepped until it is reset.
            if (!(*remove)->reset() ||
                !(*remove)->bind(1, std::string_view(id->get_ref<const std::string&>())) ||
                !(*remove)->run())
                return cache_failed();
        }
    }
    // Keeps the 100 receipts with the highest rowid, plus older ones whose comment is still in the
    // outbox. With 130 receipts, of which 3 among the oldest 30 are still in the outbox, 27 are
    // deleted and 103 remain. It runs after the outbox deletion, so receipts of comments just
    // removed can already be pruned.
    if (!run(database,
             "DELETE FROM feedback_receipts WHERE operation_id NOT IN (SELECT "
             "operation_id FROM feedback_receipts ORDER BY rowid DESC LIMIT 100) "
             "AND operation_id NOT IN (SELECT id FROM outbox)"))
        return cache_failed();

    // Reads within the open transaction, so the view gets the outbox and receipts as they will be
    // committed.
    if (auto reloaded = reload_journals(database, view); !reloaded)
        return std::unexpected(reloaded.error());

    // The rows' texts are kept from here, for this save's text, the publication's and the
    // next save's.
    for (ServerRows* list :
         {&view.group_bindings, &view.group_feedback, &view.group_deliveries, &view.tasks,
          &view.sessions, &view.bindings, &view.feedback, &view.deliveries})
        list->seal();
    write_saved_text(view, store.text_buffer);
    {
        // The view is stored in the single row with id 1; the conflict clause replaces the text of
        // the previous save.
        auto store_text = database.kept(
            "INSERT INTO canonical VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
            "value=excluded.value");
        if (!store_text || !(*store_text)->bind_in_place(1, store.text_buffer) ||
            !(*store_text)->run())
            return cache_failed();
    }
    // Events are recorded in the same transaction as the view they were applied to, so after a
    // restart the two agree on what has been handled.
    for (const AppliedEvent& event : events)
        if (!run(database, "INSERT INTO seen VALUES(?1,?2)", event.cursor,
                 std::string_view(event.event_id)))
            return cache_failed();
    // Guards the subtraction against signed overflow near the smallest cursor. Otherwise the floor
    // trails the cursor by kSeenWindow: if that were 1000 and the cursor 5000, rows below 4000
    // would go and 4000 itself would stay.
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
    // A false mark leaves a stored one alone, so a save can set a mark but not clear it.
    if (marks.task_lifecycle &&
        !database.execute("INSERT OR REPLACE INTO cache_refresh(name,version) "
                          "VALUES('task_lifecycle',1)"))
        return cache_failed();
    if (marks.review_decisions &&
        !database.execute("INSERT OR REPLACE INTO cache_refresh(name,version) "
                          "VALUES('review_decisions',1)"))
        return cache_failed();
    // A process that ends at this point leaves the previous saved state, as nothing has been
    // committed; at the next point the new state is already in the database.
    torvi::platform::kill_point("save.committing");
    if (!transaction->commit()) return cache_failed();
    torvi::platform::kill_point("save.committed");

    // The view is replaced, not edited, so code still holding the earlier pointer keeps a complete
    // older view.
    store.view = std::make_shared<const ClientView>(std::move(view));
    return {};
}

}  // namespace torvi_client
