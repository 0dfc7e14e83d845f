// Private paths of the control channel: the endpoint's directory, reached
// from "/" without following any symbolic link (torvi/platform/private_directory.h),
// and owner-only files and sockets (the user ids on both ends of a
// connection: torvi/platform/peer_credentials.h). Blocking calls without
// shared state; any thread.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "torvi/platform/private_directory.h"

namespace torvi_control {

// The parent directory of `endpoint_path`, held open, and the path's final
// file name: every operation on the files inside is relative to that
// directory, never by full path. Every directory on the way is opened
// without following links; with `create`, a missing last directory is made
// with mode 0700. The last directory must be owned by the effective user with
// mode exactly 0700. Fails with the privacy sentence.
std::expected<std::pair<torvi::platform::PrivateDirectory, std::string>, std::string>
endpoint_directory(std::string_view endpoint_path, bool create);

// Succeeds only for a regular file owned by the effective user, with permission
// bits exactly 0600 and exactly one link; otherwise the privacy sentence.
std::expected<void, std::string> private_file(const struct stat& metadata);

// Checks the socket at `socket_path` without following a final link: its
// directory must pass endpoint_directory, the node must be a socket of the
// effective user with mode 0600. A missing socket gives the unavailable
// sentence, any other failure the privacy sentence.
std::expected<void, std::string> socket_is_private(std::string_view socket_path);

}  // namespace torvi_control
