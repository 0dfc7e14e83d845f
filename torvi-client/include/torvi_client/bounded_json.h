#pragma once
// The bounded reader of a service reply's JSON body, for error bodies and
// receipts that carry a service code: the limit is the caller's. Runs on the
// caller's task; holds no lock.

#include <cstddef>
#include <expected>

#include <nlohmann/json.hpp>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi_client/client_error.h"

namespace torvi_client {

// The limit of the error bodies of release, task edit and import calls.
inline constexpr std::size_t kOperationReplyLimit = 16'384;

// The body read chunk by chunk and parsed as one JSON value (nested at most
// 128 deep). A body of exactly `limit` bytes is read; the reading stops
// before it would hold more, with "The workspace service returned unsupported
// data.", as does a body that is not JSON; a broken or timed-out transfer is
// "Cannot reach the workspace service. Changes remain on this device.".
torvi::platform::Task<std::expected<nlohmann::json, ClientError>> bounded_json(
    torvi::platform::HttpResponse reply, std::size_t limit);

}  // namespace torvi_client
