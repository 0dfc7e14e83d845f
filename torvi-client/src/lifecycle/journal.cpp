// The task edit journal's table, statements and record forms.

#include <utility>

#include "../failures.h"
#include "../history_page.h"
#include "torvi/json/write.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::lifecycle {
namespace {

using nlohmann::json;

// Keeps task edits in SQLite as JSON text, one row per operation id, and lets the statements read
// the state out of that text with json_extract. initialize has to run first, because it creates
// the table the other statements name. persist writes a row and trims older confirmed ones in one
// transaction, while operation and operations_page read rows back. Database failures reach the
// caller as cache_failed().
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS task_edit_operations (operation_id TEXT PRIMARY KEY, value TEXT "
    "NOT NULL); CREATE TABLE IF NOT EXISTS task_queries (query TEXT PRIMARY KEY, data TEXT NOT "
    "NULL);";
constexpr std::string_view kSelectOperation =
    "SELECT value FROM task_edit_operations WHERE operation_id=?1";
// Updating in place keeps the row's rowid, where a REPLACE would delete it and insert a new one.
// An edit therefore keeps its place in the history and in the trim order when its state changes.
constexpr std::string_view kUpsert =
    "INSERT INTO task_edit_operations(operation_id,value) VALUES(?1,?2) ON CONFLICT(operation_id) "
    "DO UPDATE SET value=excluded.value";
// Deletes confirmed rows beyond the newest 20 by rowid; rows in other states are left alone. The
// row named by ?1 survives even outside those 20: with 25 confirmed rows and the oldest one named,
// 4 are deleted and 21 remain.
constexpr std::string_view kTrim =
    "DELETE FROM task_edit_operations WHERE operation_id!=?1 AND "
    "json_extract(value,'$.state')='confirmed' AND rowid NOT IN (SELECT rowid FROM "
    "task_edit_operations WHERE json_extract(value,'$.state')='confirmed' ORDER BY rowid DESC "
    "LIMIT 20)";
constexpr std::string_view kPendingCount =
    "SELECT count(*) FROM task_edit_operations WHERE json_extract(value,'$.state')='pending'";
// The cursor is exclusive: 50 starts at the highest rowid below 50, and a null cursor starts at
// the newest row.
constexpr std::string_view kHistory =
    "SELECT rowid,value FROM task_edit_operations WHERE (?1 IS NULL OR rowid<?1) ORDER BY rowid "
    "DESC LIMIT 21";

}  // namespace

std::optional<Operation> read_operation(std::string_view text) {
    auto read = torvi::json::read_text<Operation>(text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::expected<void, ClientError> initialize(sqlite::Database& database) {
    if (!database.execute(std::string(kCreate))) return cache_failed();
    return trim_operations(database, "");
}

std::expected<std::optional<Operation>, ClientError> operation(sqlite::Database& database,
                                                               std::string_view operation_id) {
    auto select = database.prepare(kSelectOperation);
    if (!select || !select->bind(1, operation_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // No row is a success holding an empty optional, so callers can tell an unknown id from a
    // failed read. A row whose text does not parse is a failure, not an absence.
    if (!*row) return std::optional<Operation>();
    const std::optional<std::string> text = select->text(0);
    if (!text) return cache_failed();
    auto read = read_operation(*text);
    if (!read) return cache_failed();
    return read;
}

std::expected<void, ClientError> persist(sqlite::Database& database, const Operation& operation) {
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    const std::string text = torvi::json::to_text(operation);
    auto upsert = database.prepare(kUpsert);
    if (!upsert || !upsert->bind(1, std::string_view(operation.operation_id)) ||
        !upsert->bind(2, std::string_view(text)) || !upsert->run())
        return cache_failed();
    // The id just written is protected because its rowid dates from its first insert: an old edit
    // confirmed late may already lie outside the newest 20.
    if (auto trimmed = trim_operations(database, operation.operation_id); !trimmed)
        return std::unexpected(trimmed.error());
    // Reached only once both the write and the trim have succeeded, so they take effect together.
    if (!transaction->commit()) return cache_failed();
    return {};
}

std::expected<void, ClientError> trim_operations(sqlite::Database& database,
                                                 std::string_view keep) {
    auto trim = database.prepare(kTrim);
    if (!trim || !trim->bind(1, keep) || !trim->run()) return cache_failed();
    return {};
}

std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database) {
    auto count = database.prepare(kPendingCount);
    if (!count) return cache_failed();
    auto row = count->step();
    // count(*) yields a row even for an empty table, so a missing row is a failure and not a zero.
    if (!row || !*row) return cache_failed();
    return count->integer(0);
}

std::expected<json, ClientError> operations_page(sqlite::Database& database,
                                                 std::optional<std::int64_t> before) {
    auto history = database.prepare(kHistory);
    if (!history) return cache_failed();
    if (!(before ? history->bind(1, *before) : history->bind_null(1))) return cache_failed();
    return history_page(*history, kPageOperations, kPageBytes);
}

// Shares its return type with the json overload, though nothing here returns an error. record_edit
// compares two of these texts to tell whether an operation id is being reused for the same edit.
std::expected<std::string, ClientError> encode(const torvi_tasks::lifecycle::TaskEdit& edit) {
    return torvi::json::to_text(edit);
}

std::expected<std::string, ClientError> encode(const torvi_tasks::lifecycle::TaskQuery& query) {
    return torvi::json::to_text(query);
}

std::expected<std::string, ClientError> encode(const json& value) {
    // Neither kind has a JSON text form; a discarded value is what nlohmann's parser gives for bad
    // input when exceptions are off.
    if (value.is_discarded() || value.is_binary()) return cache_failed();
    return torvi::json::dump(value);
}

std::expected<json, ClientError> value_of(const Operation& operation) {
    return torvi::json::to_value(operation);
}

}  // namespace torvi_client::lifecycle
