// Private paths of the control channel: a directory reached from "/" without
// following any symbolic link and owner-only files and sockets (the user ids
// on both ends of a connection: torvi/platform/peer_credentials.h). Blocking
// calls without shared state; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "torvi/control/file_handle.h"

namespace torvi_control {

// One open directory; every operation on the files inside it is relative to
// this handle, never by full path.
class Directory {
  public:
    // The parent directory of `endpoint_path` and the path's final file name.
    // Every directory on the way is opened without following links; with
    // `create`, a missing last directory is made with mode 0700. The last
    // directory must be owned by the effective user with mode exactly 0700.
    // Fails with the privacy sentence.
    static std::expected<std::pair<Directory, std::string>, std::string> for_endpoint(
        std::string_view endpoint_path, bool create);

    // Opens `name` inside the directory; close-on-exec, no-follow and
    // non-blocking are always added to `flags`.
    std::expected<FileHandle, std::error_code> open(std::string_view name, int flags,
                                                    mode_t mode = 0) const;

    // Removes the entry `name`.
    std::expected<void, std::error_code> unlink(std::string_view name) const;

    // Renames `from` over `to`, both inside the directory.
    std::expected<void, std::error_code> rename(std::string_view from, std::string_view to) const;

    int fd() const { return handle_.get(); }

  private:
    explicit Directory(FileHandle handle) : handle_(std::move(handle)) {}
    FileHandle handle_;
};

// Succeeds only for a regular file owned by the effective user, with permission
// bits exactly 0600 and exactly one link; otherwise the privacy sentence.
std::expected<void, std::string> private_file(const struct stat& metadata);

// Checks the socket at `socket_path` without following a final link: its
// directory must pass for_endpoint, the node must be a socket of the effective
// user with mode 0600. A missing socket gives the unavailable sentence, any
// other failure the privacy sentence.
std::expected<void, std::string> socket_is_private(std::string_view socket_path);

}  // namespace torvi_control
