/*
 * Puts the platform's private directory and file operations behind Failure sentences, so that
 * callers learn what went wrong without handling a FileError.
 */
#include "torvi/profiles/private_files.h"

#include "torvi/app/sentences.h"
#include "torvi/platform/private_files.h"

namespace torvi::profiles {

std::expected<void, Failure> private_directory(const std::filesystem::path& directory) {
    auto made = platform::make_private_directory(directory);
    if (made) return {};
    // Two errors concern the directory's protection and share a sentence; every other error is
    // reported as not created.
    switch (made.error()) {
        case platform::FileError::protect_failed:
        case platform::FileError::not_private:
            return std::unexpected(Failure{sentences::directory_not_protected});
        default:
            return std::unexpected(Failure{sentences::directory_not_created});
    }
}

std::expected<void, Failure> write_private(const std::filesystem::path& target,
                                           std::string_view bytes) {
    if (!platform::write_private_file(target, bytes))
        return std::unexpected(Failure{sentences::settings_not_saved});
    return {};
}

}  // namespace torvi::profiles
