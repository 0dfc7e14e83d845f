// A benchmark's scratch directory: "torvi-bench-" and six random characters under the temporary
// directory (or under `base`, where a socket path inside must stay short), removed with
// everything in it when it goes. Its path is canonical, as git reports paths. A benchmark cannot
// run without one, so failing to make it aborts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "torvi/platform/temporary_directory.h"

namespace torvi::bench {

class ScratchDirectory {
  public:
    explicit ScratchDirectory(
        const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : directory_(made(base)) {}

    const std::filesystem::path& path() const { return directory_.path(); }

  private:
    static torvi::platform::TemporaryDirectory made(const std::filesystem::path& base) {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(base, error);
        if (error) std::abort();
        auto directory = torvi::platform::TemporaryDirectory::create(resolved, "torvi-bench-");
        if (!directory) std::abort();
        return std::move(*directory);
    }

    torvi::platform::TemporaryDirectory directory_;
};

}  // namespace torvi::bench
