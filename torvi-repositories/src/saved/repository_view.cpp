/*
 * Keeps the last scan result as one JSON file in a given directory and makes new results by
 * running discovery on a folder. Scanning does not write: a caller passes the returned view to
 * save. Failures come back as sentences.
 */
#include "torvi/repositories/repository_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "torvi/platform/private_files.h"
#include "torvi/time/clock.h"
#include "torvi/time/rfc3339.h"
#include "torvi/unicode/utf8.h"
#include "torvi_repositories/discovery.h"
#include "torvi_repositories/sentences.h"

namespace torvi::repositories {
namespace {

namespace sentences = torvi_repositories::sentences;

std::unexpected<std::string> failure(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace

std::expected<RepositoryView, std::string> load(const std::filesystem::path& directory) {
    auto bytes = platform::read_bounded_file(directory / saved_file_name, max_saved_bytes);
    if (!bytes) {
        // A missing file is the normal state before the first save and gives an empty view; other
        // read errors are failures.
        if (bytes.error() == platform::FileError::not_found) return RepositoryView{};
        return failure(sentences::load_failed);
    }
    auto view = json::read_text<RepositoryView>(*bytes);
    if (!view) return failure(sentences::load_failed);
    return std::move(*view);
}

std::expected<void, std::string> save(const std::filesystem::path& directory,
                                      const RepositoryView& view) {
    const std::string text = json::to_text(view);
    // Text that is not UTF-8 could not be read back as JSON.
    if (!unicode::is_valid_utf8(text)) return failure(sentences::save_failed);
    // The limit is the one load reads with, so an accepted file is not too large to load again.
    // Both checks come before the write, so refused text leaves the saved file as it was.
    if (text.size() > max_saved_bytes) return failure(sentences::too_much_metadata);
    if (!platform::write_private_file(directory / saved_file_name, text))
        return failure(sentences::settings_not_saved);
    return {};
}

std::expected<RepositoryView, std::string> scan(const std::filesystem::path& folder) {
    struct stat info {};
    // stat follows symbolic links, so a link to a directory is accepted.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return failure(sentences::folder_unavailable);
    auto discovery = torvi_repositories::discover(folder.string());
    if (!discovery) return std::unexpected(std::move(discovery.error().sentence));
    return RepositoryView{.discovery = std::move(*discovery),
                          .last_scanned_at = time::format_rfc3339_utc(time::system_clock().now()),
                          .error = std::nullopt};
}

// Scans again the root recorded in the saved view. An empty view, as load gives for a missing
// file, has no discovery and so no folder to scan.
std::expected<RepositoryView, std::string> scan_saved(const std::filesystem::path& directory) {
    auto saved = load(directory);
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!saved->discovery) return failure(sentences::no_saved_folder);
    return scan(saved->discovery->root);
}

std::expected<RepositoryView, std::string> forget(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / saved_file_name;
    // A file that is already gone counts as success, so forgetting twice is harmless.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return failure(sentences::forget_failed);
    return RepositoryView{};
}

}  // namespace torvi::repositories
