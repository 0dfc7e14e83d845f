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

// Opens `path` from "/" (or the working directory for a relative path) with one openat2 call
// that refuses every symbolic link on the way, so none can be put there after it was looked
// at, and what the caller checks is the node returned. Errors: not_found (also a component
// that is not a directory), not_private (a symbolic link), read_failed.
std::expected<WalkedNode, FileError> walk_without_links(const std::filesystem::path& path);

// The same walk one component at a time, each opened relative to the one before with
// O_PATH | O_NOFOLLOW: what walk_without_links does where openat2 is missing.
std::expected<WalkedNode, FileError> walk_component_by_component(const std::filesystem::path& path);

}  // namespace torvi::platform
