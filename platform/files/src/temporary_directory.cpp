/*
 * Makes a uniquely named directory under a base path and deletes it, contents included, when the
 * owning object goes. A non-empty path_ marks ownership: a move empties the source's path_, so the
 * source's own remove() returns at once and the directory goes only with the new owner.
 */
#include "torvi/platform/temporary_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

namespace torvi::platform {

std::expected<TemporaryDirectory, FileError> TemporaryDirectory::create(
    const std::filesystem::path& base, std::string_view prefix) {
    std::string pattern = base.string();
    if (pattern.empty()) return std::unexpected(FileError::create_failed);
    if (!pattern.ends_with('/')) pattern += '/';
    pattern += prefix;
    pattern += "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FileError::create_failed);
    // Owned from here on, so a failed chmod below returns through the destructor, which removes
    // the new directory again.
    TemporaryDirectory directory{std::filesystem::path(pattern)};
    // The umask may only have taken bits away; make it exactly owner-only.
    if (::chmod(pattern.c_str(), S_IRWXU) != 0) return std::unexpected(FileError::protect_failed);
    return directory;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TemporaryDirectory::~TemporaryDirectory() {
    remove();
}

void TemporaryDirectory::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace torvi::platform
