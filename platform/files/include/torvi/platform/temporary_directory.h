// A private scratch directory: made anew under a base directory with a fixed
// prefix and six random characters (mkdtemp), mode exactly 0700, and removed
// with everything in it when its owner lets go of it. One owner; the value
// may move between threads but is not shared. Creation and removal block on
// the file system.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "torvi/platform/private_files.h"

namespace torvi::platform {

class TemporaryDirectory {
  public:
    // Makes base/prefixXXXXXX. Errors: create_failed (mkdtemp refused),
    // protect_failed (the mode could not be set; the directory is removed).
    static std::expected<TemporaryDirectory, FileError> create(const std::filesystem::path& base,
                                                               std::string_view prefix);

    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    // The directory's path; empty once moved from.
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

}  // namespace torvi::platform
