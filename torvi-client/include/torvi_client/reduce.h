#pragma once
// The fold of one workspace event into a view: its rows merged into their
// lists, its deliveries superseded or changed, and the revision counters
// advanced. Pure functions of their arguments; the coordinator calls them
// on a copy of its view under the cache lock, so a failure halfway leaves
// only that copy changed.

#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"

namespace torvi_client {

// The checks of an event before it is applied: the workspace, schema
// version 1, a cursor of at least 1 and a UUID text event id. Returns the
// event's cursor, or unsupported data.
std::expected<std::int64_t, ClientError> check_event(const nlohmann::json& event,
                                                     std::string_view workspace_id);

// Applies the event by its "type". A malformed event, an unknown type or a
// failed merge is unsupported data; a change of a delivery the view does not
// hold asks for a new snapshot. The event's own checks (workspace, schema,
// cursor, id) are the caller's.
std::expected<void, ClientError> reduce(ClientView& view, const nlohmann::json& event);

// Marks "provided" and "queued" rows as "superseded" where `member` (absent
// counts as null) equals `value`, integers and fractions kept apart.
void supersede(ServerRows& rows, std::string_view member, const nlohmann::json& value);

}  // namespace torvi_client
