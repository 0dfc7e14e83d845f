/*
 * Asks the kernel for two user ids, this process's own and a socket peer's, and keeps nothing
 * between calls.
 */
#include "torvi/platform/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace torvi::platform {

uid_t current_uid() {
    return ::geteuid();
}

std::expected<uid_t, std::error_code> peer_uid(int socket_fd) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    // Any other length means the structure was not filled as declared, so its uid is not used.
    if (length != sizeof credentials)
        return std::unexpected(std::make_error_code(std::errc::protocol_error));
    return credentials.uid;
}

}  // namespace torvi::platform
