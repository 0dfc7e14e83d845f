/*
 * Builds the data directory and endpoint paths from the home directory as text; only the home
 * itself must exist.
 */
#include "torvi/control/data_directory.h"

#include <climits>
#include <cstdlib>

namespace torvi_control {

std::optional<std::string> private_data_directory(std::string_view home) {
    // An embedded zero byte would cut the path short at c_str below.
    if (home.empty() || home.front() != '/' || home.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string given(home);
    char resolved[PATH_MAX];
    if (::realpath(given.c_str(), resolved) == nullptr) return std::nullopt;
    std::string directory(resolved);
    // Only a home of "/" already ends in a slash here; "/home/ana" gains one before the suffix.
    if (directory.back() != '/') directory.push_back('/');
    directory.append(kDataDirectoryBelowHome);
    return directory;
}

std::optional<std::string> private_data_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return private_data_directory(home);
}

std::optional<std::string> default_endpoint_path() {
    auto directory = private_data_directory();
    if (!directory) return std::nullopt;
    return *directory + "/" + std::string(kEndpointBelowData);
}

}  // namespace torvi_control
