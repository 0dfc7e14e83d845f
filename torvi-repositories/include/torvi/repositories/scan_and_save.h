// Scanning and saving in one step on the asynchronous runtime: the scan runs
// on a blocking worker thread, and `repositories.json` changes only when
// both the scan and the save succeed. Call from a task of the runtime, under
// the caller's repository lock.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/repositories/repository_view.h"

namespace torvi::repositories {

// Scans `folder`, or the saved folder when none is given, saves the new view
// and returns it.
platform::Task<std::expected<RepositoryView, std::string>> scan_and_save_async(
    std::filesystem::path directory, std::optional<std::filesystem::path> folder);

}  // namespace torvi::repositories
