// A private scratch directory for one capture or comparison: made anew with
// mkdtemp (mode 0700) under TMPDIR or /tmp, its files created exclusively,
// never through a link, with mode 0600, since they hold repository content
// that other users must not read. Removed with everything in it when the
// value goes away, on every path. One owner; not shared between threads.
#pragma once

#include <string>
#include <string_view>

#include "torvi/platform/temporary_directory.h"
#include "torvi_repositories/checkpoints/checkpoint_error.h"

namespace torvi_repositories::checkpoints {

class TemporaryDirectory {
public:
    // Failure: invalid content, the sentence for scratch space that cannot
    // be made.
    static CheckpointResult<TemporaryDirectory> create();

    TemporaryDirectory(TemporaryDirectory&& other) noexcept = default;
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // The directory's absolute path.
    const std::string& path() const { return path_; }

    // path()/name.
    std::string file(std::string_view name) const;

    // Creates path()/name holding `bytes`; the name must not exist yet. The
    // name may lead through folders made by make_folder.
    CheckpointResult<void> write_file(std::string_view name, std::string_view bytes) const;

    // Creates the owner-only folder path()/name; it must not exist yet.
    CheckpointResult<void> make_folder(std::string_view name) const;

    // Renames path()/from to path()/to.
    CheckpointResult<void> move(std::string_view from, std::string_view to) const;

    // Removes path()/name with everything in it, if it is there.
    void remove(std::string_view name) const;

  private:
    explicit TemporaryDirectory(torvi::platform::TemporaryDirectory directory)
        : directory_(std::move(directory)), path_(directory_.path().string()) {}

    torvi::platform::TemporaryDirectory directory_;
    std::string path_;
};

}  // namespace torvi_repositories::checkpoints
