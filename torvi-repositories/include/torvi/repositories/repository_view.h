// The remembered project folder: the last scan, kept as "repositories.json"
// in the private data directory, and the operations that read, write, forget
// and refresh it. Failures are one sentence for the user. Every operation
// blocks (files, `git`): run it on a blocking worker thread, under the
// caller's repository lock; this module holds no lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "torvi/json/record.h"
#include "torvi_repositories/repository.h"

namespace torvi::repositories {

struct RepositoryView {
    std::optional<torvi_repositories::Discovery> discovery;  // the last successful scan
    std::optional<std::string> last_scanned_at;  // RFC 3339 UTC, "+00:00"
    std::optional<std::string> error;            // never filled here; kept as read

    bool operator==(const RepositoryView&) const = default;
    static constexpr auto json_fields() {
        return json::fields(json::field("discovery", &RepositoryView::discovery),
                            json::field("last_scanned_at", &RepositoryView::last_scanned_at),
                            json::field("error", &RepositoryView::error))
            .ignoring_unknown();
    }
};

inline constexpr std::string_view saved_file_name = "repositories.json";
// Both when writing and when reading.
inline constexpr std::size_t max_saved_bytes = 2 * 1024 * 1024;

// The saved view; the empty view when there is no file.
std::expected<RepositoryView, std::string> load(const std::filesystem::path& directory);

// Replaces the file atomically with mode 0600; the old file stays on failure.
std::expected<void, std::string> save(const std::filesystem::path& directory,
                                      const RepositoryView& view);

// Scans the folder (a symbolic link to a folder counts); does not save.
std::expected<RepositoryView, std::string> scan(const std::filesystem::path& folder);

// Scans the saved discovery's root again; does not save.
std::expected<RepositoryView, std::string> scan_saved(const std::filesystem::path& directory);

// Deletes the file (a missing file counts as deleted) and gives the empty view.
std::expected<RepositoryView, std::string> forget(const std::filesystem::path& directory);

}  // namespace torvi::repositories

// Compiled once, in torvi-repositories/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::repositories::RepositoryView);
