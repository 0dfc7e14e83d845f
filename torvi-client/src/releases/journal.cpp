// The release journal's table and statements, and the release query cache.

#include "torvi_client/releases/journal.h"

#include <utility>

#include "../failures.h"
#include "torvi/json/write.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/savepoint.h"

namespace torvi_client::releases {
namespace {

using nlohmann::json;

// Neither table is declared WITHOUT ROWID, so each row also has a rowid that grows with insertion;
// trimming, listing and paging all use it as age. Receipt and error may be NULL, as they are for a
// newly recorded operation.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS release_operations (operation_id TEXT PRIMARY KEY, request TEXT "
    "NOT NULL, state TEXT NOT NULL CHECK(state IN ('pending','confirmed','failed')), receipt "
    "TEXT, error TEXT); CREATE TABLE IF NOT EXISTS release_queries (query TEXT PRIMARY KEY, data "
    "TEXT NOT NULL, revision INTEGER NOT NULL);";
// Counts and deletes confirmed rows only, oldest first. With 205 confirmed and a limit of 200 the
// five oldest go; with 150 the difference is -50 and max makes it 0. Without max, SQLite would
// read the negative LIMIT as no limit and delete them all.
constexpr std::string_view kTrim =
    "DELETE FROM release_operations WHERE rowid IN (SELECT rowid FROM release_operations WHERE "
    "state='confirmed' ORDER BY rowid LIMIT max(0,(SELECT count(*) FROM release_operations WHERE "
    "state='confirmed')-?1))";
// json() nests the stored text as JSON instead of quoting it as a string, and a NULL receipt
// becomes null.
constexpr std::string_view kFind =
    "SELECT json_object('operation_id',operation_id,'request',json(request),'state',state,"
    "'receipt',json(receipt),'error',error) FROM release_operations WHERE operation_id=?1";
// REPLACE deletes the old row and inserts a new one with a fresh rowid, so a query stored again
// counts as the newest for the trim.
constexpr std::string_view kStoreQuery =
    "INSERT OR REPLACE INTO release_queries(query,data,revision) VALUES(?1,?2,?3)";
// Drops the queries stored longest ago; reading an entry does not renew it.
constexpr std::string_view kTrimQueries =
    "DELETE FROM release_queries WHERE rowid IN (SELECT rowid FROM release_queries ORDER BY rowid "
    "LIMIT max(0,(SELECT count(*) FROM release_queries)-?1))";
constexpr std::string_view kCachedQuery = "SELECT data FROM release_queries WHERE query=?1";

}  // namespace

// Existing tables are left as they are, and the trim then brings a journal that holds too many
// confirmed rows back within the limit.
std::expected<void, ClientError> initialize(sqlite::Database& database) {
    if (!database.execute(std::string(kCreate))) return cache_failed();
    return trim_history(database);
}

// Opens no transaction of its own, so callers can make it part of the one they have begun.
std::expected<void, ClientError> trim_history(sqlite::Database& database) {
    auto trim = database.prepare(kTrim);
    if (!trim || !trim->bind(1, kConfirmedKept) || !trim->run()) return cache_failed();
    return {};
}

// Tells a missing row from an unreadable one: the first is an empty success, the second a failure.
// record_release relies on this, since it takes an empty answer as leave to insert.
std::expected<std::optional<Operation>, ClientError> find_operation(sqlite::Database& database,
                                                                    std::string_view operation_id) {
    auto select = database.prepare(kFind);
    if (!select || !select->bind(1, operation_id)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<Operation>();
    const std::optional<std::string> text = select->text(0);
    if (!text) return cache_failed();
    auto read = torvi::json::read_text<Operation>(*text);
    if (!read) return cache_failed();
    return std::optional<Operation>(std::move(*read));
}

// This text is both stored and compared for equality when a repeated request is looked up, so
// equal requests must encode alike.
std::expected<std::string, ClientError> encode(const torvi_tasks::releases::ReleaseMutation& request) {
    return torvi::json::to_text(request);
}

std::expected<std::string, ClientError> encode(const torvi_tasks::releases::ReleaseQuery& query) {
    return torvi::json::to_text(query);
}

std::expected<json, ClientError> value_of(const Operation& operation) {
    return torvi::json::to_value(operation);
}

// Stores one reply under its encoded query, with the revision the caller gives.
std::expected<void, ClientError> cache_query(sqlite::Database& database,
                                             const torvi_tasks::releases::ReleaseQuery& query,
                                             const json& reply, std::int64_t revision) {
    auto key = encode(query);
    // A discarded or binary value has no JSON form that could be parsed back later.
    if (!key || reply.is_discarded() || reply.is_binary()) return cache_failed();
    const std::string data = torvi::json::dump(reply);
    // A savepoint can nest, so this works inside finish_release's transaction as well as alone,
    // and the store and the trim take effect together.
    auto unit = sqlite::Savepoint::begin(database);
    if (!unit) return cache_failed();
    auto store = database.prepare(kStoreQuery);
    if (!store || !store->bind(1, std::string_view(*key)) || !store->bind(2, std::string_view(data)) ||
        !store->bind(3, revision) || !store->run())
        return cache_failed();
    auto trim = database.prepare(kTrimQueries);
    // The release comes last in the chain, so it is not reached when the trim fails.
    if (!trim || !trim->bind(1, kCachedQueries) || !trim->run() || !unit->release())
        return cache_failed();
    return {};
}

// Returns the stored text unparsed, whatever its revision; a miss is an empty success. Parsing and
// checking are left to the caller.
std::expected<std::optional<std::string>, ClientError> cached_query(
    sqlite::Database& database, const torvi_tasks::releases::ReleaseQuery& query) {
    auto key = encode(query);
    if (!key) return std::unexpected(key.error());
    auto select = database.prepare(kCachedQuery);
    if (!select || !select->bind(1, std::string_view(*key))) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    if (!*row) return std::optional<std::string>();
    std::optional<std::string> text = select->text(0);
    if (!text) return cache_failed();
    return text;
}

}  // namespace torvi_client::releases
