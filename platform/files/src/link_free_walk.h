// The one walk to a node that never follows a symbolic link, under check_private_node and
// PrivateDirectory. Blocking; no shared state.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>

#include "torvi/platform/file_handle.h"
#include "torvi/platform/private_files.h"

namespace torvi::platform {

struct WalkedNode {
    FileHandle handle;  // O_PATH
    struct stat metadata;
};

// Opens `path` component by component from "/" (or the working directory for a relative
// path), each relative to the one before with O_PATH | O_NOFOLLOW, so no link can be put on
// the way after it was looked at, and what the caller checks is the node returned. Errors:
// not_found (also a component that is not a directory), not_private (a symbolic link),
// read_failed.
std::expected<WalkedNode, FileError> walk_without_links(const std::filesystem::path& path);

}  // namespace torvi::platform
