#pragma once
// The task query cache: the last good reply of each distinct task query, keyed by the
// canonical query's text form, at most 100 rows (the most recently stored kept). Runs under
// the coordinator's cache lock.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client::lifecycle {

inline constexpr std::size_t kQueryCacheRows = 100;
// A members reply lists at most this many members.
inline constexpr std::size_t kMembersLimit = 100;

// The cached reply of the key: none when it was never stored; a row that is not JSON is the
// cache sentence.
std::expected<std::optional<nlohmann::json>, ClientError> cached_reply(sqlite::Database& database,
                                                                       std::string_view key);

// Stores the reply as the newest row of its key and keeps the newest 100, in one transaction
// (rolled back on any failure, the old row left as it was).
std::expected<void, ClientError> store_reply(sqlite::Database& database, std::string_view key,
                                             const nlohmann::json& reply);

}  // namespace torvi_client::lifecycle
