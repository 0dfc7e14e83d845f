/*
 * Loads and saves the list of prepared launches as one JSON file in a given directory. Both
 * directions apply the same limits on count and bytes, so a save is refused when the result would
 * be turned away by the next load.
 */
#include "torvi/agent_connections/launches.h"

#include "torvi/app/sentences.h"
#include "torvi/platform/private_files.h"
#include "torvi/profiles/private_files.h"
#include "torvi/unicode/utf8.h"

namespace torvi::agent_connections {

std::expected<std::vector<PreparedLaunch>, Failure> load_launches(
    const std::filesystem::path& directory) {
    // One byte past the limit tells a file that is too large from one that fits.
    auto text = platform::read_bounded_file(directory / launches_file_name, max_launches_bytes);
    if (!text) {
        switch (text.error()) {
            case platform::FileError::not_found:
                // No file yet means no launches, which is a normal first run and not a failure.
                return std::vector<PreparedLaunch>{};
            case platform::FileError::too_large:
                return std::unexpected(Failure{sentences::launches_invalid});
            default:
                return std::unexpected(Failure{sentences::launches_unreadable});
        }
    }
    auto launches = json::read_text<std::vector<PreparedLaunch>>(*text);
    // Text that does not parse and a list that is too long get the same answer; no partial list is
    // returned.
    if (!launches || launches->size() > max_launches)
        return std::unexpected(Failure{sentences::launches_invalid});
    return std::move(*launches);
}

std::expected<void, Failure> save_launches(const std::filesystem::path& directory,
                                           const std::vector<PreparedLaunch>& launches) {
    // The three refusals come before the write, so a refused save leaves the file already on disk
    // as it was.
    if (launches.size() > max_launches)
        return std::unexpected(Failure{sentences::launches_too_many});
    const std::string text = json::to_text(launches);
    // Bytes that are not UTF-8 would make a file that no load can read.
    if (!unicode::is_valid_utf8(text)) return std::unexpected(Failure{sentences::launches_not_saved});
    // The size is taken from the encoded text, since a list within the count limit can still hold
    // long strings.
    if (text.size() > max_launches_bytes)
        return std::unexpected(Failure{sentences::launches_too_large});
    return profiles::write_private(directory / launches_file_name, text);
}

}  // namespace torvi::agent_connections
