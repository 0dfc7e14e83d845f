// A private directory reached without following any symbolic link and held
// open: every operation on an entry inside it is relative to the held
// directory, never made through its path again, so a link put on the path
// after the check changes nothing. Blocking calls on the file system; one
// object is used by one thread at a time, and the calls keep no other state.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "torvi/platform/file_handle.h"
#include "torvi/platform/private_files.h"

namespace torvi::platform {

// What to do when the directory itself does not exist.
enum class MissingDirectory {
    refuse,
    create,  // make the last directory (never its parents) with mode 0700
};

class PrivateDirectory {
  public:
    // The directory at `path`, checked as check_private_node checks a
    // directory: reached one component at a time without following a link,
    // owned by the effective user, granting nothing to group or others. With
    // MissingDirectory::create a missing last directory is made with mode
    // exactly 0700 whatever the umask; its parents must exist. Errors: those
    // of check_private_node, and create_failed, protect_failed.
    static std::expected<PrivateDirectory, FileError> reach(
        const std::filesystem::path& path, MissingDirectory missing = MissingDirectory::refuse);

    // Opens the entry `name`; close-on-exec, no-follow and non-blocking are
    // always added to `flags`. A name that is not a plain entry of this
    // directory ("", ".", "..", or one holding a '/') is refused with
    // invalid_argument by this call and the three below.
    std::expected<FileHandle, std::error_code> open(std::string_view name, int flags,
                                                    mode_t mode = 0) const;

    // Removes the entry `name` (not a directory).
    std::expected<void, std::error_code> unlink(std::string_view name) const;

    // Renames `from` over `to`, both inside the directory.
    std::expected<void, std::error_code> rename(std::string_view from, std::string_view to) const;

    // The metadata of the entry `name` itself (a link's own, never its target's).
    std::expected<struct stat, std::error_code> inspect(std::string_view name) const;

    // The held directory (O_PATH).
    int descriptor() const { return node_.descriptor(); }

    // Its permission bits as the check read them from the held directory.
    mode_t permissions() const { return node_.permissions(); }

  private:
    explicit PrivateDirectory(PrivateNode node) : node_(std::move(node)) {}
    PrivateNode node_;
};

}  // namespace torvi::platform
