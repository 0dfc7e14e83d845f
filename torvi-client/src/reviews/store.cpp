/*
 * Keeps a journal of review operations in SQLite, where a row starts as pending, may be given a
 * receipt while it waits, and then moves to confirmed or failed. The other functions rely on the
 * tables and added columns that initialize sets up, so it has to run first. Inserting and
 * confirming each trim old confirmed rows within the same savepoint as their own change. A long
 * receipt is stored beside a short form of itself, which the paged listing prefers, while a lookup
 * by id reads the full one.
 */
#include "torvi_client/reviews/store.h"

#include <array>

#include "../failures.h"
#include "torvi/json/record.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/savepoint.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {
namespace {

using torvi_tasks::reviews::ReviewMutation;
using torvi_tasks::reviews::ReviewQuery;

// A bound parameter: text, an integer, or NULL for an absent text.
using Parameter = std::variant<std::string_view, std::int64_t, std::optional<std::string_view>>;

// An empty optional binds as SQL NULL, which the queries use for a missing value. The result only
// says whether the binding worked, so callers answer with the cache failure.
bool bind(sqlite::Statement& statement, int index, const Parameter& parameter) {
    return std::visit(
        [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, std::optional<std::string_view>>)
                return (value ? statement.bind(index, *value) : statement.bind_null(index))
                    .has_value();
            else
                return statement.bind(index, value).has_value();
        },
        parameter);
}

// Parameters bind by their place in the list: the first is ?1, the second ?2, wherever those marks
// stand in the SQL. Reordering a list therefore means renumbering its statement.
std::expected<sqlite::Statement, ClientError> prepared(
    sqlite::Database& database, std::string_view sql, std::initializer_list<Parameter> parameters) {
    auto statement = database.prepare(sql);
    if (!statement) return cache_failed();
    int index = 0;
    // SQLite numbers parameters from 1, hence the increment before use.
    for (const Parameter& parameter : parameters)
        if (!bind(*statement, ++index, parameter)) return cache_failed();
    return std::move(*statement);
}

// Runs a statement whose rows the caller does not need. It does not report how many rows changed,
// so an update guarded by a state gives its caller no sign that the guard held it back.
std::expected<void, ClientError> run(sqlite::Database& database, std::string_view sql,
                                     std::initializer_list<Parameter> parameters = {}) {
    auto statement = prepared(database, sql, parameters);
    if (!statement) return std::unexpected(statement.error());
    if (!statement->run()) return cache_failed();
    return {};
}

// The first column of the first row as an integer.
std::expected<std::int64_t, ClientError> count(sqlite::Database& database, std::string_view sql,
                                               std::initializer_list<Parameter> parameters = {}) {
    auto statement = prepared(database, sql, parameters);
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    // An aggregate such as count(*) yields a row even over an empty table, so no row at all is
    // treated as a failure rather than as zero.
    if (!row || !*row) return cache_failed();
    return statement->integer(0);
}

// Columns that the CREATE TABLE in initialize lacks and that it adds one by one, as nullable TEXT.
// The names are joined into the SQL text, since a column name cannot be a bound parameter, so they
// must stay plain constant identifiers.
constexpr std::array<std::string_view, 3> kAddedColumns = {"error_code", "task_id",
                                                           "receipt_listing"};

// The receipt members a listing shows: what the rules of a receipt name.
constexpr std::array<std::string_view, 13> kListedMembers = {
    "action",        "request_id",    "decision_id",  "resolution_id",
    "repository_id", "checkpoint_id", "feedback_id",  "task_id",
    "coverage_hash", "content_hash",  "feedback_version", "resolution_version",
    "resolved"};
// Longest text, in bytes, that receipt_listing copies: 128 bytes are kept, while 129 leave the
// member out whole instead of cutting it.
constexpr std::size_t kListedTextBytes = 128;

// Task ids are compared as text in SQL, so spellings of one UUID must be brought to one form
// before they are stored. Text with no canonical form passes through unchanged.
std::optional<std::string> canonical_task(std::string task) {
    if (auto canonical = torvi::uuid::canonical(task)) return std::move(*canonical);
    return task;
}

// A decision names only its request, so the task comes from the cached answer to that request's
// query. The encoded query is the primary key of review_queries, so the encoding here must match
// the stored key byte for byte.
std::expected<std::optional<std::string>, ClientError> decision_task(
    sqlite::Database& database, const ReviewMutation::DecideReview& decision) {
    auto key = encode(ReviewQuery{ReviewQuery::Request{decision.request_id}});
    if (!key) return std::unexpected(key.error());
    auto select = prepared(database,
                           "SELECT json_extract(data,'$.request.task_id') FROM review_queries "
                           "WHERE query=?1",
                           {std::string_view(*key)});
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return cache_failed();
    std::optional<std::string> task = *row ? select->text(0) : std::nullopt;
    // Not having the request in the cache is kept apart from a failed read: it gets its own
    // sentence, while a failed step above gives the cache failure.
    if (!task) return std::unexpected(ClientError(sentences::open_review_request));
    return canonical_task(std::move(*task));
}

// A resolution names only its feedback, so the task is taken from the feedback row in the view.
// Ids are compared exactly, with no canonical form applied to either side.
std::expected<std::optional<std::string>, ClientError> resolution_task(
    const ClientView& view, const ReviewMutation::SetThreadResolution& resolution) {
    for (const ServerRow& row : view.feedback) {
        if (!row.is_object()) continue;
        auto id = row.find("id");
        // The type check has to come before get_ref, which throws when the value is not a string.
        if (id == row.end() || !id->is_string() ||
            id->get_ref<const std::string&>() != resolution.feedback_id)
            continue;
        auto task = row.find("task_id");
        // The feedback was found but names no task as text, so the search ends and the answer is
        // the same as for feedback that is not in the view.
        if (task == row.end() || !task->is_string()) break;
        return canonical_task(task->get<std::string>());
    }
    return std::unexpected(ClientError(sentences::open_feedback));
}

}  // namespace

// Can run at each start: tables and columns that exist are left alone. The order matters, because
// filling task_id needs the column that the loop adds.
std::expected<void, ClientError> initialize(sqlite::Database& database) {
    if (!database.execute(
            "CREATE TABLE IF NOT EXISTS review_operations (operation_id TEXT PRIMARY KEY, request "
            "TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('pending','confirmed','failed')), "
            "receipt TEXT, error TEXT); CREATE TABLE IF NOT EXISTS review_queries (query TEXT "
            "PRIMARY KEY, data TEXT NOT NULL, revision INTEGER NOT NULL); CREATE TABLE IF NOT "
            "EXISTS review_sources (id TEXT PRIMARY KEY, value TEXT NOT NULL);"))
        return cache_failed();
    for (std::string_view column : kAddedColumns) {
        // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so
        // the table is asked first.
        auto present = count(
            database, "SELECT count(*) FROM pragma_table_info('review_operations') WHERE name=?1",
            {column});
        if (!present) return std::unexpected(present.error());
        if (*present == 0 && !database.execute("ALTER TABLE review_operations ADD COLUMN " +
                                               std::string(column) + " TEXT"))
            return cache_failed();
    }
    // Fills the task of rows that have none from the request they hold. Requests without a
    // top-level task_id, such as decisions, give NULL and stay as they were.
    if (auto filled = run(database,
                          "UPDATE review_operations SET task_id=json_extract(request,'$.task_id') "
                          "WHERE task_id IS NULL");
        !filled)
        return filled;
    return trim_history(database);
}

// Keeps the 50 confirmed rows with the highest rowids; pending and failed rows are neither counted
// nor deleted. With 53 confirmed rows the limit is 3 and the three lowest rowids go. With 20 it
// would be -30, which SQLite reads as no limit and would delete them all, so max(0, ...) is
// essential.
std::expected<void, ClientError> trim_history(sqlite::Database& database) {
    return run(database,
               "DELETE FROM review_operations WHERE rowid IN (SELECT rowid FROM review_operations "
               "WHERE state='confirmed' ORDER BY rowid LIMIT max(0,(SELECT count(*) FROM "
               "review_operations WHERE state='confirmed')-50))");
}

std::expected<std::optional<Operation>, ClientError> find_operation(sqlite::Database& database,
                                                                    std::string_view operation_id) {
    // json() embeds the stored request and receipt as JSON values; without it they would arrive as
    // quoted strings. A NULL receipt becomes a JSON null.
    auto select = prepared(
        database,
        "SELECT json_object('operation_id',operation_id,'request',json(request),'state',state,"
        "'receipt',json(receipt),'error',error,'error_code',error_code,'task_id',task_id) FROM "
        "review_operations WHERE operation_id=?1",
        {operation_id});
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return cache_failed();
    // An unknown id is a success with no operation, while a row that cannot be read back as an
    // Operation is a cache failure.
    if (!*row) return std::optional<Operation>{};
    auto text = select->text(0);
    if (!text) return cache_failed();
    auto value = parse_json(*text);
    if (!value) return cache_failed();
    auto operation = torvi::json::read_value<Operation>(*value);
    if (!operation) return cache_failed();
    return std::optional<Operation>{std::move(*operation)};
}

// Pages from newest to oldest, at most 21 rows at a time, with `before` exclusive. Over rowids 1
// to 30, the first call gives 30 down to 10, and passing 10 gives 9 down to 1. Asking for
// registrations_only together with a task matches nothing, because registrations are the rows
// whose task is NULL.
std::expected<std::vector<std::pair<std::int64_t, nlohmann::json>>, ClientError> public_operations(
    sqlite::Database& database, std::optional<std::int64_t> before,
    std::optional<std::string_view> task_id, bool registrations_only) {
    // The request goes out without its snapshot, and coalesce falls back to the full receipt where
    // no short form was stored.
    auto select = database.prepare(
        "SELECT rowid,json_object('operation_id',operation_id,'state',state,'request',json_remove("
        "request,'$.snapshot'),'receipt',json(coalesce(receipt_listing,receipt)),'error',error,"
        "'error_code',error_code,'task_id',task_id) FROM review_operations WHERE (?1 IS NULL OR "
        "rowid<?1) AND (?2 IS NULL OR task_id=?2) AND (?3=0 OR (task_id IS NULL AND "
        "json_extract(request,'$.kind')='register_repository')) ORDER BY rowid DESC LIMIT 21");
    if (!select) return cache_failed();
    // An absent filter is bound as NULL, which makes its "IS NULL OR" branch true and so switches
    // it off.
    if (!(before ? select->bind(1, *before) : select->bind_null(1)) ||
        !(task_id ? select->bind(2, *task_id) : select->bind_null(2)) ||
        !select->bind(3, std::int64_t{registrations_only ? 1 : 0}))
        return cache_failed();
    std::vector<std::pair<std::int64_t, nlohmann::json>> rows;
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return rows;
        auto text = select->text(1);
        if (!text) return cache_failed();
        auto listing = parse_json(*text);
        // One unreadable row fails the whole page instead of being skipped.
        if (!listing) return cache_failed();
        // The rowid travels beside the listing because it is what a caller passes back as
        // `before`.
        rows.emplace_back(select->integer(0), std::move(*listing));
    }
}

// Decisions and resolutions depend on cached data and fail with a sentence when it is absent.
// Registering a repository succeeds with no task.
std::expected<std::optional<std::string>, ClientError> operation_task(
    Store& store, const ReviewMutation& request) {
    return std::visit(
        [&](const auto& command) -> std::expected<std::optional<std::string>, ClientError> {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, ReviewMutation::DecideReview>)
                return decision_task(store.database, command);
            else if constexpr (std::is_same_v<C, ReviewMutation::SetThreadResolution>)
                return resolution_task(*store.view, command);
            else if constexpr (std::is_same_v<C, ReviewMutation::RegisterRepository>)
                return std::optional<std::string>{};
            else
                return canonical_task(command.task_id);
        },
        request.kind);
}

// Compares the stored request as text, so the same request encoded differently does not match.
// Rows in any state count, and the highest rowid wins.
std::expected<std::optional<std::string>, ClientError> newest_identical(
    sqlite::Database& database, std::string_view request_text) {
    auto select = prepared(
        database,
        "SELECT operation_id FROM review_operations WHERE request=?1 ORDER BY rowid DESC LIMIT 1",
        {request_text});
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<std::string>{};
    auto id = select->text(0);
    if (!id) return cache_failed();
    return std::optional<std::string>{std::move(*id)};
}

std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database) {
    return count(database, "SELECT count(*) FROM review_operations WHERE state='pending'");
}

// An operation_id already in the journal breaks the primary key and comes back as a cache failure,
// with the earlier row unchanged. The trim cannot remove the new row, which is pending.
std::expected<void, ClientError> insert_operation(sqlite::Database& database,
                                                  std::string_view operation_id,
                                                  std::string_view request_text,
                                                  std::optional<std::string_view> task_id) {
    auto unit = sqlite::Savepoint::begin(database);
    if (!unit) return cache_failed();
    if (auto inserted = run(database,
                            "INSERT INTO review_operations(operation_id,request,state,task_id) "
                            "VALUES(?1,?2,'pending',?3)",
                            {operation_id, request_text, task_id});
        !inserted)
        return inserted;
    if (auto trimmed = trim_history(database); !trimmed) return trimmed;
    // Reached only when both the insert and the trim succeeded, so the two are kept together.
    if (!unit->release()) return cache_failed();
    return {};
}

// Gives no short form when the receipt's text is within kListedReceiptBytes or is not an object;
// the listing then shows the receipt itself. The size is taken from receipt_text and the members
// from receipt, so both must describe the same receipt.
std::expected<std::optional<std::string>, ClientError> receipt_listing(
    const nlohmann::json& receipt, std::string_view receipt_text) {
    if (receipt_text.size() <= kListedReceiptBytes || !receipt.is_object())
        return std::optional<std::string>{};
    nlohmann::json listed = nlohmann::json::object();
    for (std::string_view name : kListedMembers) {
        const auto member = receipt.find(name);
        if (member == receipt.end()) continue;
        const bool short_text =
            member->is_string() && member->get_ref<const std::string&>().size() <= kListedTextBytes;
        // Nested values, nulls and long texts are dropped, which bounds the short form whatever
        // the receipt holds.
        if (short_text || member->is_number() || member->is_boolean())
            listed[std::string(name)] = *member;
    }
    auto text = encode(listed);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

// Saves the receipt but leaves the state pending; confirm_operation makes that step. A row no
// longer pending is untouched. Errors of earlier attempts are cleared, and an absent listing
// overwrites an older one with NULL.
std::expected<void, ClientError> store_receipt(sqlite::Database& database,
                                               std::string_view operation_id,
                                               std::string_view receipt_text,
                                               std::optional<std::string_view> listing_text) {
    return run(database,
               "UPDATE review_operations SET receipt=?1,receipt_listing=?2,error=NULL,"
               "error_code=NULL WHERE operation_id=?3 AND state='pending'",
               {receipt_text, listing_text, operation_id});
}

// Trimming goes by rowid, not by time of confirmation. If 50 confirmed rows already have higher
// rowids, the row confirmed here is deleted in the same call, and find_operation then finds
// nothing.
std::expected<void, ClientError> confirm_operation(sqlite::Database& database,
                                                   std::string_view operation_id) {
    auto unit = sqlite::Savepoint::begin(database);
    if (!unit) return cache_failed();
    if (auto confirmed = run(database,
                             "UPDATE review_operations SET state='confirmed',error=NULL,"
                             "error_code=NULL WHERE operation_id=?1",
                             {operation_id});
        !confirmed)
        return confirmed;
    if (auto trimmed = trim_history(database); !trimmed) return trimmed;
    if (!unit->release()) return cache_failed();
    return {};
}

// The new state may be pending again, which records the error while leaving the operation open;
// the table's CHECK rejects states outside its three. A row already settled keeps its outcome, and
// an absent error_code clears the previous one.
std::expected<void, ClientError> record_failure(sqlite::Database& database,
                                                std::string_view operation_id,
                                                std::string_view new_state, std::string_view error,
                                                std::optional<std::string_view> error_code) {
    return run(database,
               "UPDATE review_operations SET state=?1,error=?2,error_code=?3 WHERE "
               "operation_id=?4 AND state='pending'",
               {new_state, error, error_code, operation_id});
}

}  // namespace torvi_client::reviews
