#pragma once
// The checks of every review reply: each record the service returns, each
// query kind's reply against the query that asked for it and the workspace
// of the connection, and the content hash of a checkpoint snapshot. A reply
// passes every rule or fails as a whole with "The workspace service returned
// unsupported data."; which rule failed is never told. Each check stops at
// its first failed rule, in a fixed order.
// Pure functions of their arguments: no lock, no input or output, nothing
// kept between calls (sets of seen identifiers live for one call and point
// into the reply's own strings). Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvi_client/client_error.h"
#include "torvi_tasks/reviews/checkpoint_snapshot.h"
#include "torvi_tasks/reviews/checkpoint_summary.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {

using Checked = std::expected<void, ClientError>;

// The fields every record a member created carries: ids, actor, sequence,
// workspace, role, credential class and creation time.
Checked validate_actor_record(const nlohmann::json& value, std::string_view workspace_id);

// One review decision; a given request id binds it to that request.
Checked validate_decision(const nlohmann::json& value, std::string_view workspace_id,
                          std::optional<std::string_view> request_id);

// One thread resolution event; a given feedback id binds it to that thread.
Checked validate_resolution(const nlohmann::json& value, std::string_view workspace_id,
                            std::optional<std::string_view> feedback_id);

// One review request with its coverage, outcome and effective decisions; a
// given task id binds it to that task.
Checked validate_request_view(const nlohmann::json& value, std::string_view workspace_id,
                              std::optional<std::string_view> task_id);

// The checkpoint summary read from the value, once it passes its rules.
std::expected<torvi_tasks::reviews::CheckpointSummary, ClientError> summary(
    const nlohmann::json& value, std::string_view workspace_id);

// The content hash of a snapshot: SHA-256 over the compact text of its value
// form, as 64 lower-case hexadecimal digits.
std::expected<std::string, ClientError> snapshot_hash(
    const torvi_tasks::reviews::CheckpointSnapshot& snapshot);

// A string of exactly 64 ASCII hexadecimal digits of either case.
bool valid_hash(const nlohmann::json& value);

// The whole reply of one query, by the query's kind. The query is the one
// that was posted (its identifiers compared byte for byte); the workspace id
// is the connection profile's.
Checked validate_query(const torvi_tasks::reviews::ReviewQuery& query, const nlohmann::json& reply,
                       std::string_view workspace_id);

}  // namespace torvi_client::reviews
