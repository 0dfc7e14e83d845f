// Who is at either end of a local connection: the effective user of this
// process and of the process at the other end of a connected Unix socket
// (SO_PEERCRED). Used by every local server and client that must refuse
// another user. Plain system calls without shared state; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

namespace torvi::platform {

// The process's effective user id.
uid_t current_uid();

// The effective user id of the process at the other end of a connected Unix
// socket; for a listener's peer, the user that called listen.
std::expected<uid_t, std::error_code> peer_uid(int socket_fd);

}  // namespace torvi::platform
