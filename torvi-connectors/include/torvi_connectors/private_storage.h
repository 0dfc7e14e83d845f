#pragma once
// The connector's rules for its private folders and files. A private
// directory has no symbolic link on its path, is created (mode 0700, missing
// parents with the default mode) when absent, never has an existing mode
// changed, and must be a directory of the effective user granting nothing to
// group or others. A private file is a regular file of the effective user
// granting nothing to group or others, examined without following links.
// A new private file is created, never replacing anything. All block on the
// file system; any thread.

#include <filesystem>
#include <string_view>

#include "torvi_connectors/connector_error.h"

namespace torvi_connectors {

// Success, or the storage sentence.
ConnectorResult<void> private_directory(const std::filesystem::path& path);

// Success, or the storage sentence; a path that cannot be examined is refused.
ConnectorResult<void> private_file(const std::filesystem::path& path);

// Creates the file new with mode 0600 (any node already there, a symbolic
// link included, is an error and stays as it was), writes every byte and
// syncs it; a file left half written is removed. Success, or the storage
// sentence.
ConnectorResult<void> create_private_file(const std::filesystem::path& path,
                                          std::string_view bytes);

}  // namespace torvi_connectors
