#pragma once
// Checks and merges of the service's rows in a view: the row check of a
// snapshot, the merge of one event row into its list, and the order of the
// feedback list. Pure functions of their arguments; the coordinator calls
// them under its cache lock.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"

namespace torvi_client {

// Every server list of the view holds at most this many rows in a snapshot.
inline constexpr std::size_t kMaxSnapshotRows = 100;

// Each of the eight server lists holds at most 100 rows, each with the
// given "workspace_id" string and a UUID string "id".
std::expected<void, ClientError> validate_rows(const ClientView& view,
                                               std::string_view workspace_id);

// Merges a row into the list by the UUID in its member `key`: the row gets
// "id" and "workspace_id", loses `key` (except "delivery_id"), updates the
// row of the same id member by member or is appended, and the list is put in
// id order. A row that is no object or lacks a UUID key leaves the list
// unchanged.
std::expected<void, ClientError> upsert(ServerRows& list, ServerRow row, std::string_view key,
                                        const nlohmann::json& workspace_id);

// `upsert` without the id order at its end, for a list that is sorted in another order
// right after.
std::expected<void, ClientError> merge(ServerRows& list, ServerRow row, std::string_view key,
                                       const nlohmann::json& workspace_id);

// Puts feedback rows in feedback order: "created_sequence" (rows without it
// first), then "created_at", then "id"; stable.
void sort_feedback(ServerRows& feedback);

}  // namespace torvi_client
