#pragma once
// The release family's calls to the workspace service: one POST routine with
// a fixed mapping from status and service code to one sentence, and the
// checked release query fetch. The guard is `Coordinator::release_access`
// and the credential re-check after 401 or 403 `Coordinator::recheck_access`.
// Each call runs as a task of the runtime and holds no lock while a request
// is in flight; the cache lock is taken only to copy the view. Nothing is
// retried here and nothing is written to the cache database.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi_client/client_error.h"
#include "torvi_client/coordinator.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi_client::releases {

inline constexpr std::string_view kCommandsPath = "releases/commands";
inline constexpr std::string_view kPreviewPath = "releases/preview";
inline constexpr std::string_view kQueryPath = "releases/query";

// Posts the request's text form to `path` with the bearer token, and
// "Idempotency-Key" when a key is given; the parsed 2xx body, or one
// sentence. A revocation seen after the reply discards it.
torvi::platform::Task<std::expected<nlohmann::json, ClientError>> release_post(
    Coordinator coordinator, std::string path, torvi_tasks::releases::ReleaseMutation body,
    std::optional<std::string> idempotency_key);

// Posts the query to "releases/query" (with "X-Torvi-Task-Planning: 1" while
// the view's task_planning_version is not 0) and returns the reply once it
// passes validate_query for the profile's workspace.
torvi::platform::Task<std::expected<nlohmann::json, ClientError>> fetch_release(
    Coordinator coordinator, torvi_tasks::releases::ReleaseQuery query);

}  // namespace torvi_client::releases
