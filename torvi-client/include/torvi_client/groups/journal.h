#pragma once
// The group message journal's table, created when the coordinator opens its cache database.
// Under the coordinator's cache lock (or before the coordinator exists).

#include <expected>

#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client::groups {

// A new message is refused while more than this many saved messages are not confirmed.
inline constexpr std::int64_t kUnconfirmedLimit = 99;
// Confirmed messages kept.
inline constexpr std::int64_t kConfirmedKept = 100;
// The largest message body, in UTF-8 bytes.
inline constexpr std::size_t kBodyLimit = 4'096;

std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries: the journal.
inline constexpr CarriedTable kCarriedTables[] = {
    {"group_feedback_operations", CarriedTable::Counted::operations, "state='pending'"},
};

}  // namespace torvi_client::groups
