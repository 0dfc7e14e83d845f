// Serving one accepted connection: read_request and write_response, each a
// task on the connection's socket. Internal to the server.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <string>

#include "torvi/control/records.h"
#include "torvi/platform/async.h"

namespace torvi_control {

using Socket = boost::asio::local::stream_protocol::socket;

// The Request of the connection's one frame, or the failure Response to send.
torvi::platform::Task<std::expected<Request, Response>> read_request(Socket& socket,
                                                                     const std::string& capability);

// Writes the length-prefixed Response (or the fixed too-large failure in its place).
torvi::platform::Task<void> write_response(Socket& socket, const Response& response);

}  // namespace torvi_control
