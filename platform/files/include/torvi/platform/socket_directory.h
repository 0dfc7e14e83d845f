// A private directory for one process's listening socket: a TemporaryDirectory
// (base/prefixXXXXXX, mode 0700, removed with its contents when let go) whose
// owner holds an exclusive lock on it for as long as it lives, and a mark
// inside it, written once the lock is held. The kernel drops the lock when the
// owner dies however it dies, so a directory that a killed process left can be
// told from a live one and removed by the next owner of the same kind.
// One owner; the value may move between threads but is not shared.
// Creation and reclaiming block on the file system.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>

#include "torvi/platform/file_handle.h"
#include "torvi/platform/private_files.h"
#include "torvi/platform/temporary_directory.h"

namespace torvi::platform {

class SocketDirectory {
  public:
    // Reclaims what dead owners left under base with this prefix, then makes
    // base/prefixXXXXXX, locks it and marks it. Errors: those of
    // TemporaryDirectory::create, and protect_failed when the lock or the mark
    // cannot be had (nothing is left behind).
    static std::expected<SocketDirectory, FileError> create(const std::filesystem::path& base,
                                                            std::string_view prefix);

    const std::filesystem::path& path() const { return directory_.path(); }

  private:
    SocketDirectory(FileHandle lock, TemporaryDirectory directory)
        : lock_(std::move(lock)), directory_(std::move(directory)) {}

    // Declared first, released last: the directory is gone before the lock is.
    FileHandle lock_;
    TemporaryDirectory directory_;
};

// Removes every base/prefix?????? directory (six characters after the prefix)
// that a dead owner left: a real directory owned by the effective user that
// holds the mark and whose lock nobody holds. Anything else (another user's,
// a live owner's, one without the mark, a link) is left alone. Returns how
// many it removed.
std::size_t reclaim_socket_directories(const std::filesystem::path& base,
                                       std::string_view prefix);

}  // namespace torvi::platform
