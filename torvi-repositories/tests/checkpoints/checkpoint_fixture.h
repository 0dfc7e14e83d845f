// Repositories for checkpoint tests: the real `git`, fixed names and dates,
// so object ids are the same on every run. One test thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "torvi_repositories/git.h"

namespace torvi_repositories::testing {

// A runner handle for `folder` with a generous deadline.
inline Git handle(const std::string& folder) {
    return Git{.directory = folder,
               .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
}

// The object id `revision` names in the repository.
inline std::string object_id(const std::filesystem::path& repository, std::string_view revision) {
    const std::string folder = repository.string();
    auto id = handle(folder).text({"rev-parse", "--verify", std::string(revision)});
    EXPECT_TRUE(id) << revision;
    return id ? *id : std::string();
}

// `count` lines "line N".
inline std::string numbered_lines(int count, std::string_view word = "line") {
    std::string text;
    for (int i = 1; i <= count; ++i) text += std::string(word) + " " + std::to_string(i) + "\n";
    return text;
}

// Every `from` in the text replaced by `to`: fills a stand-in's script.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    while (at != std::string::npos) {
        text.replace(at, from.size(), to);
        at = text.find(from, at + to.size());
    }
}

// The real `git` on the search path, for a stand-in to run after it has
// done its part.
inline std::string real_git() {
    std::stringstream folders(std::getenv("PATH"));
    for (std::string folder; std::getline(folders, folder, ':');)
        if (std::filesystem::exists(std::filesystem::path(folder) / "git"))
            return (std::filesystem::path(folder) / "git").string();
    return "git";
}

// Writes a `git` stand-in into `bin` (made if missing) from a shell script in
// which "@GIT@" stands for the real one; returns the search path that puts it
// first.
inline std::string git_stand_in(const std::filesystem::path& bin, std::string script) {
    std::filesystem::create_directories(bin);
    replace_all(script, "@GIT@", real_git());
    std::ofstream(bin / "git", std::ios::trunc) << script;
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    return bin.string() + ":" + std::getenv("PATH");
}

}  // namespace torvi_repositories::testing
