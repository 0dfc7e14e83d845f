#pragma once
// The review query cache: the last good reply of each distinct review query
// in `review_queries`, keyed by the canonical query's text form, with the
// view's review_revision at the start of the query that stored it (written,
// never compared). At most the newest 50 rows are kept; a row written again
// becomes the newest. Every function works on the Store's connection and is
// called with the coordinator's cache lock held.

#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {

inline constexpr std::int64_t kCachedQueries = 50;

// Stores the reply (compact, members in name order) as the newest row of
// the query and trims the table to the newest 50, as one unit: inside the
// caller's transaction it nests, else it is its own deferred transaction.
// Any failure leaves the table as it was, with "Local cache could not be
// read or saved.".
std::expected<void, ClientError> cache_query(sqlite::Database& database,
                                             const torvi_tasks::reviews::ReviewQuery& query,
                                             const nlohmann::json& reply, std::int64_t revision);

// The stored reply of the query, or none when it was never stored; a failed
// read, or stored text that the strict reader refuses (one nested past its
// cap among them), is the cache sentence.
std::expected<std::optional<nlohmann::json>, ClientError> cached_reply(
    sqlite::Database& database, const torvi_tasks::reviews::ReviewQuery& query);

}  // namespace torvi_client::reviews
