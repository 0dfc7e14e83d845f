#pragma once
// A fresh directory under the test temporary directory, removed with
// everything in it at the end of the test, and small file helpers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace torvi::testing {

// Removes `path` with everything in it, again while a process on its way out still writes into
// it (a window's web processes flush their data as they end), for at most ten seconds.
inline void remove_tree(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!std::filesystem::exists(path, error) && !error) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class TempDirectory {
  public:
    TempDirectory() {
        std::string pattern = ::testing::TempDir() + "torvi-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDirectory() { remove_tree(path_); }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, to show that no temporary file was left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace torvi::testing
