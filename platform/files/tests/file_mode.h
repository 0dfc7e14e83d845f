// The permission bits of a path's own node (a link's, not its target's), for the tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace torvi::platform::testing {

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
    return metadata.st_mode & 07777;
}

}  // namespace torvi::platform::testing
