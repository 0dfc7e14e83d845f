// Fixtures shared by the control channel's tests: private temporary folders,
// bare listeners and a child process that runs as another user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "torvi/control/file_handle.h"
#include "torvi/testing/children.h"
#include "torvi/testing/temp_directory.h"

namespace torvi_control::testing {

inline constexpr uid_t kOtherUser = torvi::testing::other_user;

// A fresh directory under /tmp (mode 0700, removed with its contents) that also joins a name
// into the string path that the channel's calls take.
class TempDir {
  public:
    const std::filesystem::path& path() const { return scratch_.path(); }
    std::string operator/(std::string_view name) const { return (path() / name).string(); }

  private:
    torvi::testing::TempDirectory scratch_;
};

// Makes a directory with exactly `mode` (the umask is undone).
void make_directory(const std::string& path, mode_t mode);
// Writes `content` to a new file with exactly `mode`.
void write_file(const std::string& path, std::string_view content, mode_t mode);
std::string read_file(const std::string& path);
mode_t mode_of(const std::string& path);

// A listening Unix socket bound at `path` with the given mode; backlog `backlog`.
FileHandle listen_at(const std::string& path, mode_t mode, int backlog = 16);

using torvi::testing::run_as_other_user;

}  // namespace torvi_control::testing
