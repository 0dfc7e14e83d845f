/*
 * Turns each operation on a test repository into one shell command line for the real `git` and
 * waits for it to end. The operations go through `GitFixture::git`, which adds the settings they
 * share and passes the line to `shell`, while identity, dates and configuration reach `git`
 * through the process environment. New folders are placed under the temporary root that the
 * constructor makes and the destructor removes. A failed command marks the test as failed but does
 * not stop the calling method, so its later steps still run.
 */
#include "torvi/testing/git_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace torvi::testing {

namespace {

// Fixture commands must not read the machine's Git configuration either.
const bool environment_set = [] {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
    return true;
}();

}  // namespace

void shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // The assertion returns from this function only, which must be void for it to compile.
    ASSERT_EQ(status, 0) << command;
}

std::string quoted(std::string_view text) {
    std::string result = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so it closes them, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'. Empty text still gives '',
        // an argument of its own.
        if (c == '\'')
            result += "'\\''";
        else
            result += c;
    }
    return result + "'";
}

GitFixture::GitFixture() {
    (void)environment_set;
    std::string pattern = (std::filesystem::temp_directory_path() / "torvi-git-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so afterwards `pattern` holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(pattern);
}

GitFixture::~GitFixture() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void GitFixture::git(const std::filesystem::path& folder, const std::string& arguments) const {
    // `git` refuses to clone submodules from local paths by default, hence the protocol setting.
    // `arguments` is pasted in as it stands, so callers quote their own values.
    shell("git -c init.defaultBranch=main -c protocol.file.allow=always -C " +
          testing::quoted(folder.string()) + " " + arguments + " >/dev/null 2>&1");
}

void GitFixture::write(const std::filesystem::path& folder, const std::string& relative,
                       std::string_view bytes) const {
    const auto path = folder / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // next command.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::filesystem::path GitFixture::repository(const std::string& relative, bool commit) const {
    const auto folder = root_ / relative;
    std::filesystem::create_directories(folder);
    git(folder, "init -q");
    if (commit) {
        write(folder, "README", "hello\n");
        commit_all(folder, "first");
    }
    return folder;
}

void GitFixture::commit_all(const std::filesystem::path& repository,
                            const std::string& message) const {
    git(repository, "add -A");
    // `git commit` fails when nothing has changed, and so does the test.
    git(repository, "commit -q -m " + testing::quoted(message));
}

}  // namespace torvi::testing

namespace torvi::testing {

void GitFixture::append_config(const std::filesystem::path& repository,
                               std::string_view text) const {
    // Needs a repository whose ".git" is a folder, which a linked worktree's is not.
    std::ofstream(repository / ".git" / "config", std::ios::binary | std::ios::app) << text;
}

}  // namespace torvi::testing

namespace torvi::testing {

std::filesystem::path GitFixture::worktree(const std::filesystem::path& repository,
                                           const std::string& relative,
                                           const std::string& branch) const {
    const auto folder = root_ / relative;
    git(repository, "worktree add -q -b " + testing::quoted(branch) + " " + testing::quoted(folder.string()));
    return folder;
}

std::filesystem::path GitFixture::submodule(const std::filesystem::path& repository,
                                            const std::filesystem::path& source,
                                            const std::string& relative) const {
    git(repository, "submodule add -q " + testing::quoted(source.string()) + " " + testing::quoted(relative));
    // `submodule add` has already staged its changes, so no `add` is needed.
    git(repository, "commit -q -m submodule");
    return repository / relative;
}

std::filesystem::path GitFixture::bare(const std::string& relative) const {
    const auto folder = root_ / relative;
    std::filesystem::create_directories(folder);
    git(folder, "init -q --bare");
    return folder;
}

void GitFixture::detach(const std::filesystem::path& repository) const {
    // Needs a commit to stand on.
    git(repository, "checkout -q --detach");
}

}  // namespace torvi::testing
