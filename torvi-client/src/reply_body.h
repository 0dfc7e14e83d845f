#pragma once
// The body of a service reply read under a byte limit: the bytes, or the
// unsupported-data sentence past the limit and the unreachable one when the
// transfer broke or timed out. Runs on the caller's task; holds no lock.

#include <cstddef>
#include <expected>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/platform/http_client.h"
#include "torvi_client/client_error.h"

namespace torvi_client {

// The reply must outlive the call (await it at once).
torvi::platform::Task<std::expected<std::string, ClientError>> read_body(
    torvi::platform::HttpResponse& reply, std::size_t limit);

}  // namespace torvi_client
