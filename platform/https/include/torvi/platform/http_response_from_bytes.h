#pragma once
// The HTTPS client's reading of a response, fed from bytes held in memory instead of a
// connection: the same head and body reading as `HttpClient` and `HttpResponse::read_body`,
// with the same limits, so that tests and the fuzz target reach it without a network.
//
// Thread contract: pure; any thread (each call runs its own small event loop).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "torvi/platform/http_client.h"

namespace torvi::platform {

// The most bytes a response's status line and headers may take together; a longer head is a
// protocol_error.
inline constexpr std::size_t http_head_limit = 64 * 1024;

struct ResponseFeed {
    // At most this many bytes reach the reader per read, as a connection hands them over in
    // pieces of its own choosing (at least 1).
    std::size_t piece = 16 * 1024;
    // The body limit given to `read_body`.
    std::size_t body_limit = 1 << 20;
    // The response answers a HEAD request: it has no body whatever its head says.
    bool head_request = false;
};

struct ResponseFromBytes {
    int status = 0;
    std::vector<HttpHeader> headers;
    std::optional<std::uint64_t> content_length;
    // Never timed_out: memory does not stall. The end of the bytes is the connection's end.
    HttpBody body;
    // The bytes the status line and headers took.
    std::size_t head_bytes = 0;
};

// Reads `bytes` as one response. Failures are the client's own: connection_broken (no bytes at
// all) or protocol_error (a head cut short included).
std::expected<ResponseFromBytes, HttpError> read_response_from_bytes(std::string_view bytes,
                                                                     const ResponseFeed& feed);

}  // namespace torvi::platform
