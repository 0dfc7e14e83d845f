// Builds Git repositories for tests in a private temporary folder, with the
// real `git` and no user or system configuration. One test thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvi::testing {

// Runs a shell command line; fails the current test when it exits non-zero.
void shell(const std::string& command);

// Quotes a text for the shell.
std::string quoted(std::string_view text);

class GitFixture {
public:
    GitFixture();
    ~GitFixture();
    GitFixture(const GitFixture&) = delete;
    GitFixture& operator=(const GitFixture&) = delete;

    // The canonical folder that holds everything the fixture made.
    const std::filesystem::path& root() const { return root_; }

    // `git` with a fixed identity and date in `folder`.
    void git(const std::filesystem::path& folder, const std::string& arguments) const;
    // Writes a file (creating its folders) in `folder`.
    void write(const std::filesystem::path& folder, const std::string& relative,
               std::string_view bytes) const;

    // Appends raw text to the repository's own configuration file.
    void append_config(const std::filesystem::path& repository, std::string_view text) const;

    // A new repository with branch "main" at root()/relative, with one commit
    // of a file "README" unless `commit` is false.
    std::filesystem::path repository(const std::string& relative, bool commit = true) const;
    // A commit of every change in the repository.
    void commit_all(const std::filesystem::path& repository, const std::string& message) const;

    // A linked worktree of the repository on a new branch.
    std::filesystem::path worktree(const std::filesystem::path& repository,
                                   const std::string& relative, const std::string& branch) const;
    // A submodule at `relative` inside the repository, cloned from `source`,
    // committed.
    std::filesystem::path submodule(const std::filesystem::path& repository,
                                    const std::filesystem::path& source,
                                    const std::string& relative) const;
    // A bare repository at root()/relative.
    std::filesystem::path bare(const std::string& relative) const;
    // Detaches the head at the current commit.
    void detach(const std::filesystem::path& repository) const;

private:
    std::filesystem::path root_;
};

}  // namespace torvi::testing
