// The import journal's statements, its listing and the per-task binding lookup.

#include "torvi_client/imports/journal.h"

#include <algorithm>
#include <utility>

#include "../failures.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::imports {
namespace {

using nlohmann::json;

constexpr std::string_view kPendingCount = "SELECT count(*) FROM task_imports WHERE state='pending'";
constexpr std::string_view kInsert =
    "INSERT INTO task_imports(import_id,request,bindings,state) VALUES(?1,?2,?3,'pending')";
// Deletes the oldest settled rows beyond the limit ?1 and never a pending one, so the table can
// stay above the limit when too few rows are settled. With 103 rows and a limit of 100 it removes
// up to three. max(0,...) is essential: SQLite reads a negative LIMIT as no limit, which would
// delete every settled row.
constexpr std::string_view kTrim =
    "DELETE FROM task_imports WHERE rowid IN (SELECT rowid FROM task_imports WHERE "
    "state!='pending' ORDER BY rowid LIMIT max(0,(SELECT count(*) FROM task_imports)-?1))";
// Stores the receipt but leaves the import pending, since confirmation also needs the bindings.
// The old error goes because the send it described has now succeeded.
constexpr std::string_view kStoreReceipt =
    "UPDATE task_imports SET receipt=?1,error=NULL WHERE import_id=?2 AND state='pending'";
constexpr std::string_view kErrorUpdate =
    "UPDATE task_imports SET error=?1 WHERE import_id=?2 AND state='pending'";
// Like the two updates above it matches pending rows only, so a confirmed import cannot turn into
// a failed one.
constexpr std::string_view kFailureUpdate =
    "UPDATE task_imports SET state='failed',error=?1 WHERE import_id=?2 AND state='pending'";
// The column order is fixed by load_imports, which reads by index. Ordering by rowid lists the
// imports as they were inserted, oldest first.
constexpr std::string_view kListing =
    "SELECT import_id,request,bindings,state,receipt,error FROM task_imports ORDER BY rowid";
constexpr std::string_view kStoredBindings =
    "SELECT bindings FROM local_task_repositories WHERE source_namespace=?1 AND source_key=?2";

// The receipt column: a JSON array of values.
std::expected<std::vector<json>, ClientError> read_items(const std::string& text) {
    auto parsed = torvi::json::parse_nlohmann(text);
    if (!parsed) return cache_failed();
    json value = std::move(*parsed);
    // The type test must precede get_ref, which throws when the value is not an array. The
    // elements are then moved out without being copied.
    if (!value.is_array()) return cache_failed();
    return std::move(value.get_ref<json::array_t&>());
}

}  // namespace

std::expected<std::string, ClientError> encode(const torvi_tasks::ImportRequest& request) {
    return torvi::json::to_text(request);
}

std::expected<std::string, ClientError> encode(const Bindings& bindings) {
    return torvi::json::to_text(bindings);
}

std::expected<std::string, ClientError> encode(const std::vector<json>& items) {
    // A discarded or a binary value has no JSON form, so such an item is refused before it could
    // reach the receipt column.
    for (const json& item : items)
        if (item.is_discarded() || item.is_binary()) return cache_failed();
    return torvi::json::dump(json(items));
}

std::expected<json, ClientError> value_of(const ImportJournal& journal) {
    return torvi::json::to_value(journal);
}

// Reads the whole journal, oldest import first. A single row that cannot be read or decoded fails
// the entire call, so callers never act on a partial list.
std::expected<std::vector<ImportJournal>, ClientError> load_imports(sqlite::Database& database) {
    auto select = database.prepare(kListing);
    if (!select) return cache_failed();
    std::vector<ImportJournal> journals;
    while (true) {
        auto row = select->step();
        if (!row) return cache_failed();
        if (!*row) return journals;
        auto import_id = select->text(0);
        auto request_text = select->text(1);
        auto bindings_text = select->text(2);
        auto state = select->text(3);
        if (!import_id || !request_text || !bindings_text || !state) return cache_failed();
        auto request = torvi::json::read_text<torvi_tasks::ImportRequest>(*request_text);
        auto bindings = torvi::json::read_text<Bindings>(*bindings_text);
        if (!request || !bindings) return cache_failed();
        ImportJournal journal{std::move(*import_id), std::move(*state), std::move(*request),
                              std::move(*bindings), std::nullopt, std::nullopt};
        // A NULL receipt leaves items empty, which confirm_saved takes as the sign that the batch
        // must still be posted. A stored [] is different: it gives a present, empty list.
        if (!select->is_null(4)) {
            auto receipt = select->text(4);
            if (!receipt) return cache_failed();
            auto items = read_items(*receipt);
            if (!items) return std::unexpected(items.error());
            journal.items = std::move(*items);
        }
        if (!select->is_null(5)) {
            journal.error = select->text(5);
            if (!journal.error) return cache_failed();
        }
        journals.push_back(std::move(journal));
    }
}

// Picks the bindings of one task out of those of the batch, in the order of the task's keys: keys
// b, a with bindings a, b, c give b, a. Callers compare the results as lists and rely on this
// order.
std::expected<Bindings, ClientError> task_bindings(const torvi_tasks::ImportTask& task,
                                                   const Bindings& bindings) {
    Bindings found;
    found.reserve(task.repository_keys.size());
    for (const std::string& key : task.repository_keys) {
        auto binding = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const ImportRepositoryBinding& b) {
                                        return b.repository_key == key;
                                    });
        // Bindings that passed validate_bindings cover each key, so a gap here points to saved
        // data that does not fit together.
        if (binding == bindings.end()) return cache_failed();
        found.push_back(*binding);
    }
    return found;
}

// Has three outcomes: an error, a present result holding nullopt when no row exists, and the
// bindings. One step is enough because the table is unique on namespace and key.
std::expected<std::optional<Bindings>, ClientError> stored_bindings(
    sqlite::Database& database, std::string_view source_namespace, std::string_view source_key) {
    auto select = database.prepare(kStoredBindings);
    if (!select || !select->bind(1, source_namespace) || !select->bind(2, source_key))
        return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<Bindings>();
    auto text = select->text(0);
    if (!text) return cache_failed();
    auto bindings = torvi::json::read_text<Bindings>(*text);
    if (!bindings) return cache_failed();
    return std::optional<Bindings>(std::move(*bindings));
}

std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database) {
    auto count = database.prepare(kPendingCount);
    if (!count) return cache_failed();
    auto counted = count->step();
    // count(*) yields a row even for an empty table, so the lack of one is treated as a failure
    // and not as zero.
    if (!counted || !*counted) return cache_failed();
    return count->integer(0);
}

// Saves a new import and trims the journal in one transaction. The state, items and error of the
// argument are not written: the row begins as pending with neither receipt nor error.
std::expected<void, ClientError> insert_import(sqlite::Database& database,
                                               const ImportJournal& journal) {
    // Both texts are made before the transaction begins, so an encoding failure never opens one.
    auto request = encode(journal.request);
    auto bindings = encode(journal.bindings);
    if (!request || !bindings) return cache_failed();
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    auto insert = database.prepare(kInsert);
    if (!insert || !insert->bind(1, std::string_view(journal.import_id)) ||
        !insert->bind(2, std::string_view(*request)) ||
        !insert->bind(3, std::string_view(*bindings)) || !insert->run())
        return cache_failed();
    // Runs after the insertion so that the new row is counted. Being pending, that row cannot be
    // trimmed itself.
    auto trim = database.prepare(kTrim);
    if (!trim || !trim->bind(1, kJournalRows) || !trim->run()) return cache_failed();
    if (!transaction->commit()) return cache_failed();
    return {};
}

// Makes the service's acceptance durable, so a later retry can skip the POST. An id without a
// pending row changes nothing and still returns success.
std::expected<void, ClientError> store_receipt(sqlite::Database& database,
                                               std::string_view import_id,
                                               const std::vector<json>& items) {
    auto text = encode(items);
    if (!text) return std::unexpected(text.error());
    auto update = database.prepare(kStoreReceipt);
    if (!update || !update->bind(1, std::string_view(*text)) || !update->bind(2, import_id) ||
        !update->run())
        return cache_failed();
    return {};
}

std::expected<void, ClientError> record_error(sqlite::Database& database,
                                              std::string_view import_id, std::string_view sentence,
                                              bool fail) {
    // With fail set the import is settled and will not be sent again; otherwise it stays pending,
    // counts towards the pending limit and can be retried. Either way a row that is already
    // settled keeps its state and error.
    auto update = database.prepare(fail ? kFailureUpdate : kErrorUpdate);
    if (!update || !update->bind(1, sentence) || !update->bind(2, import_id) || !update->run())
        return cache_failed();
    return {};
}

}  // namespace torvi_client::imports
