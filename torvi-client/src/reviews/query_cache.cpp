// The review query cache's statements.
#include "torvi_client/reviews/query_cache.h"

#include <string>
#include <string_view>
#include <utility>

#include "../failures.h"
#include "torvi/json/parse.h"
#include "torvi/json/write.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/savepoint.h"

namespace torvi_client::reviews {
namespace {

// Keeps review replies as JSON text in the review_queries table under the encoded form of their
// query, and reads them back. cache_query stores a reply and then trims the table, with one
// savepoint around both that is released only after both statements have run. cached_reply has
// three outcomes: a value, an empty optional when no row has the key, or an error.
constexpr std::string_view kStore =
    "INSERT OR REPLACE INTO review_queries(query,data,revision) VALUES(?1,?2,?3)";
// The rows with the lowest rowids go first: 10 rows and a limit of 8 give LIMIT 2. The max(0, ...)
// is needed because SQLite reads a negative LIMIT as no limit, so a table below its limit would be
// emptied.
constexpr std::string_view kKeepNewest =
    "DELETE FROM review_queries WHERE rowid IN (SELECT rowid FROM review_queries ORDER BY rowid "
    "LIMIT max(0,(SELECT count(*) FROM review_queries)-?1))";
constexpr std::string_view kSelect = "SELECT data FROM review_queries WHERE query=?1";

}  // namespace

std::expected<void, ClientError> cache_query(sqlite::Database& database,
                                             const torvi_tasks::reviews::ReviewQuery& query,
                                             const nlohmann::json& reply, std::int64_t revision) {
    // Key and data are both built before the savepoint opens, so a value that cannot be written
    // fails without a statement having run.
    auto key = encode(query);
    if (!key) return std::unexpected(key.error());
    std::string data;
    try {
        data = torvi::json::dump(reply);
    } catch (const std::exception&) {
        return cache_failed();
    }
    auto unit = sqlite::Savepoint::begin(database);
    if (!unit) return cache_failed();
    auto store = database.prepare(kStore);
    if (!store || !store->bind(1, std::string_view(*key)) || !store->bind(2, std::string_view(data)) ||
        !store->bind(3, revision) || !store->run())
        return cache_failed();
    auto trim = database.prepare(kKeepNewest);
    if (!trim || !trim->bind(1, kCachedQueries) || !trim->run() || !unit->release())
        return cache_failed();
    return {};
}

std::expected<std::optional<nlohmann::json>, ClientError> cached_reply(
    sqlite::Database& database, const torvi_tasks::reviews::ReviewQuery& query) {
    auto key = encode(query);
    if (!key) return std::unexpected(key.error());
    auto select = database.prepare(kSelect);
    if (!select || !select->bind(1, std::string_view(*key))) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // No row is a miss, not a failure; the caller decides what an absent reply means.
    if (!*row) return std::optional<nlohmann::json>();
    const std::optional<std::string> text = select->text(0);
    if (!text) return cache_failed();
    // The file may have been damaged or edited since: the strict reader caps the depth, so a
    // hostile text is refused here rather than recursing later.
    auto parsed = torvi::json::parse_nlohmann(*text);
    if (!parsed) return cache_failed();
    return std::move(*parsed);
}

}  // namespace torvi_client::reviews
