#pragma once
// One page of a journal's history, read from a statement that lists its rows newest first with
// the row id in column 0 and the row's JSON text in column 1 (bound by the caller). Rows are
// taken while the page holds fewer than `operations` of them and their texts stay within
// `bytes`; "next_before" is the id of the last row taken when a row was left, else null. A
// newest row whose text alone is past the byte limit can never be listed: that fails as
// unsupported data. Runs under the coordinator's cache lock.

#include <cstddef>
#include <expected>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

std::expected<nlohmann::json, ClientError> history_page(sqlite::Statement& history,
                                                        std::size_t operations, std::size_t bytes);

}  // namespace torvi_client
