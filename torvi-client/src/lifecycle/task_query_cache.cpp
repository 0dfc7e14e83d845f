// The task query cache's statements.

#include "torvi_client/lifecycle/task_query_cache.h"

#include "../failures.h"
#include "torvi/json/parse.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/sentences.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client::lifecycle {
namespace {

constexpr std::string_view kSelectQuery = "SELECT data FROM task_queries WHERE query=?1";
constexpr std::string_view kStore = "INSERT OR REPLACE INTO task_queries(query,data) VALUES(?1,?2)";
// Rowid stands for age here: a key stored again replaces its row and gets a new rowid at the top,
// so the trim drops the replies stored longest ago. Reading a reply doesn't renew it.
constexpr std::string_view kKeepNewest =
    "DELETE FROM task_queries WHERE rowid NOT IN (SELECT rowid FROM task_queries ORDER BY rowid "
    "DESC LIMIT 100)";

}  // namespace

std::expected<std::optional<nlohmann::json>, ClientError> cached_reply(sqlite::Database& database,
                                                                       std::string_view key) {
    auto select = database.prepare(kSelectQuery);
    if (!select || !select->bind(1, key)) return cache_failed();
    auto row = select->step();
    if (!row) return cache_failed();
    // A key that was never stored, or was trimmed since, gives an empty optional and no error;
    // cache_failed is kept for a database or parse failure.
    if (!*row) return std::optional<nlohmann::json>();
    const std::optional<std::string> text = select->text(0);
    if (!text) return cache_failed();
    // The strict reader caps the depth, the one guard a damaged file needs.
    auto parsed = torvi::json::parse_nlohmann(*text);
    if (!parsed) return cache_failed();
    return std::move(*parsed);
}

std::expected<void, ClientError> store_reply(sqlite::Database& database, std::string_view key,
                                             const nlohmann::json& reply) {
    // The new reply and the trim commit together, so a commit leaves at most 100 rows. With 100
    // rows and a new key, the insert makes 101 and the delete removes the one with the lowest
    // rowid.
    auto transaction = sqlite::Transaction::begin(database);
    if (!transaction) return cache_failed();
    auto text = encode(reply);
    if (!text) return std::unexpected(text.error());
    auto store = database.prepare(kStore);
    if (!store || !store->bind(1, key) || !store->bind(2, std::string_view(*text)) || !store->run())
        return cache_failed();
    if (!database.execute(std::string(kKeepNewest)) || !transaction->commit()) return cache_failed();
    return {};
}

}  // namespace torvi_client::lifecycle
