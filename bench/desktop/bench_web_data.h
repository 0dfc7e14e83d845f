#pragma once
// Where a benchmark's window keeps its web data: in the user's cache folder, under the home
// that bench/desktop/run gives each run and removes once the run's session has ended, since the
// window's web processes may still write there as they end. A folder in /tmp stayed behind.

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace torvi::bench {

inline std::filesystem::path web_data_directory(std::string_view name) {
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home != nullptr && *home == '/'
                                           ? std::filesystem::path(home) / ".cache"
                                           : std::filesystem::temp_directory_path();
    return base / name;
}

}  // namespace torvi::bench
