#pragma once
// The checks of every release reply: each query kind's reply against the
// query that was sent and the connection's workspace, each command's
// receipt, the re-read release state that confirms a command, and the
// preview reply. Every failed rule gives "The workspace service returned
// unsupported data."; which rule failed is never told, and the reply is
// never changed. Each check stops at its first failed rule, in a fixed order.
// Pure functions of their arguments: no lock, no input or output; the sets of
// seen identifiers live for one call and point into the reply's own strings.
// Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvi_client/client_error.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"
#include "torvi_tasks/releases/release_records.h"

namespace torvi_client::releases {

using Checked = std::expected<void, ClientError>;

// UUID text in any of the four forms, not necessarily canonical.
Checked uuid(const nlohmann::json& value);

// The value when it is an integer of at least 1.
std::expected<std::int64_t, ClientError> positive(const nlohmann::json& value);

// At most 25 items under `items_key`, a non-negative "watermark", and a next
// cursor that is null, missing or a positive integer.
Checked validate_page(const nlohmann::json& reply, std::string_view items_key,
                      std::string_view cursor_key);

// Run after validate_page with the same keys: order values strictly falling,
// none above the watermark, the first below `before`; distinct "id" strings;
// a next cursor only on a non-empty page, equal to the last order value.
Checked validate_order(const nlohmann::json& reply, std::string_view items_key,
                       std::string_view cursor_key, std::string_view order_key,
                       std::optional<std::int64_t> before);

// The release read strictly from the value, once it passes its rules.
std::expected<torvi_tasks::releases::Release, ClientError> validate_release(
    const nlohmann::json& value, std::string_view workspace_id);

// One release comment of the given release.
Checked validate_comment(const nlohmann::json& value, std::string_view release_id);

// The whole reply of one query, by the query's kind.
Checked validate_query(const torvi_tasks::releases::ReleaseQuery& query,
                       const nlohmann::json& reply, std::string_view workspace_id);

// A command's receipt, by the command's kind.
Checked validate_receipt(const torvi_tasks::releases::ReleaseMutation& request,
                         const nlohmann::json& receipt);

// The detail reply re-read for an accepted receipt (already through
// validate_query) against the command and its receipt.
Checked validate_canonical(const torvi_tasks::releases::ReleaseMutation& request,
                           const nlohmann::json& receipt, const nlohmann::json& state);

// The reply of a preview request: its action, readiness and the release it
// names.
Checked validate_preview(const nlohmann::json& reply);

}  // namespace torvi_client::releases
