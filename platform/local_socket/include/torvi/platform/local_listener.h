// An owner-only listening Unix socket and its accept step, shared by the
// local servers. Binding is a blocking call on any thread; accepting is a
// task on the listener's executor.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "torvi/platform/async.h"

namespace torvi::platform {

// The step of `listen_private` that failed.
enum class ListenStep {
    address,  // the path does not fit a Unix socket address
    bind,     // no socket, or binding it failed
    protect,  // the node's mode could not be set to 0600
    listen,
};

// A non-blocking, close-on-exec stream socket bound at `path` with mode 0600
// and listening, as an open descriptor the caller owns; the node is left in
// place on failure. The path's directory must be private to the user, so
// nobody can swap the node between binding and the mode change.
std::expected<int, ListenStep> listen_private(const std::string& path, int backlog);

// The next connection as a non-blocking, close-on-exec descriptor (asio's
// own accept leaves it inheritable, and the desktop starts child processes);
// nullopt when accepting fails. A connection that went away before it was
// taken is skipped; while the process is out of descriptors or memory it tries
// again every 100 ms.
Task<std::optional<int>> accept_connection(boost::asio::local::stream_protocol::acceptor& listener);

}  // namespace torvi::platform
