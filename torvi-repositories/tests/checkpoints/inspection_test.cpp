#include <stdio.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "torvi/crypto/sha256.h"
#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/queries.h"
#include "torvi_repositories/checkpoints/resolve.h"
#include "torvi_repositories/identity.h"

namespace inspection_test {

using namespace std::chrono_literals;
namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = torvi_repositories::checkpoints::messages;
using torvi_repositories::testing::GitFixture;

namespace {

// Qualified at every call: std::quoted would win by argument lookup.
std::string quote(const std::string& text) { return torvi_repositories::testing::quoted(text); }

std::string worktree_id(const std::filesystem::path& folder) {
    return torvi_repositories::identity(torvi_repositories::worktree_kind_word,
                                        std::filesystem::weakly_canonical(folder).string());
}

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 30s; }

// Standard output of a shell command line, without its last line feed.
std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), got);
    ::pclose(pipe);
    if (output.ends_with('\n')) output.pop_back();
    return output;
}

std::string head_of(const std::filesystem::path& repository) {
    return output_of("git -C " + quote(repository.string()) + " rev-parse HEAD");
}

// The message of a failure, or nothing for a success.
template <class T>
std::optional<std::string> failure(const checkpoints::CheckpointResult<T>& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

class CheckpointInspection : public ::testing::Test {
protected:
    CheckpointInspection()
        : main_(fixture_.repository("main")),
          linked_(fixture_.worktree(main_, "linked", "feature")) {}

    // The same fingerprint as the module, built from stat() values in the
    // test, so that the byte layout of the digest is pinned.
    static std::string expected_fingerprint(const std::filesystem::path& worktree,
                                            const std::filesystem::path& git_directory,
                                            const std::filesystem::path& common_directory) {
        std::string bytes("torvi.local.git.publication.v1");
        bytes.push_back('\0');
        const auto number = [&](std::uint64_t value) {
            for (int shift = 56; shift >= 0; shift -= 8)
                bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
        };
        const auto disk = [&](const std::filesystem::path& path) {
            struct stat status {};
            EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
            number(status.st_dev);
            number(status.st_ino);
        };
        for (const auto& folder : {worktree, git_directory, common_directory}) {
            number(folder.string().size());
            bytes += folder.string();
            disk(folder);
        }
        disk(worktree / ".git");
        return torvi::crypto::sha256_hex(bytes);
    }

    GitFixture fixture_;
    std::filesystem::path main_;
    std::filesystem::path linked_;
};

TEST_F(CheckpointInspection, AcceptsOnlyTheExactDiscoveredWorktree) {
    const auto link = fixture_.root() / "through-link";
    std::filesystem::create_directory_symlink(main_, link);
    const auto bare = fixture_.bare("bare.git");
    std::filesystem::create_directories(main_ / "sub");
    const auto missing = fixture_.root() / "missing";

    // ".git" a link to the real Git directory of a repository moved away.
    const auto linked_git = fixture_.repository("linked-git");
    std::filesystem::rename(linked_git / ".git", fixture_.root() / "real.git");
    std::filesystem::create_directory_symlink(fixture_.root() / "real.git", linked_git / ".git");

    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string worktree_id;
        std::chrono::steady_clock::time_point deadline;
        std::optional<std::string_view> message;
    };
    const std::vector<Case> cases = {
        {"main worktree", main_, worktree_id(main_), soon(), std::nullopt},
        {"linked worktree", linked_, worktree_id(linked_), soon(), std::nullopt},
        {"through a symbolic link", link, worktree_id(main_), soon(), std::nullopt},
        {"bare repository", bare, worktree_id(bare), soon(), messages::not_worktree_top},
        {"subfolder", main_ / "sub", worktree_id(main_ / "sub"), soon(), messages::not_worktree_top},
        {"missing folder", missing, worktree_id(missing), soon(), messages::invalid_content},
        {"identifier of another folder", main_, worktree_id(linked_), soon(),
         messages::worktree_identity_changed},
        {"identifier of the link's own path", link,
         torvi_repositories::identity(torvi_repositories::worktree_kind_word, link.string()), soon(),
         messages::worktree_identity_changed},
        {"\".git\" a symbolic link", linked_git, worktree_id(linked_git), soon(),
         messages::invalid_content},
        {"deadline passed", main_, worktree_id(main_), std::chrono::steady_clock::now() - 1s,
         messages::time_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path.string();
        const auto git = checkpoints::inspect(path, c.worktree_id, c.deadline);
        ASSERT_EQ(failure(git), c.message);
        if (!git) continue;
        // Git runs in the folder exactly as given, not its canonical form.
        EXPECT_EQ(git->directory, path);
        EXPECT_EQ(git->deadline, c.deadline);
    }
}

TEST_F(CheckpointInspection, ResolvesOnlyAcceptableRevisionsToCommits) {
    const std::string path = main_.string();
    const auto git = checkpoints::inspect(path, worktree_id(main_), soon());
    ASSERT_TRUE(git) << git.error();
    const std::string head = head_of(main_);
    ASSERT_EQ(head.size(), 40u);

    struct Case {
        const char* name;
        std::string revision;
        std::optional<std::string_view> message;
    };
    const std::vector<Case> cases = {
        {"HEAD", "HEAD", std::nullopt},
        {"branch name", "main", std::nullopt},
        {"object id", head, std::nullopt},
        {"option-like", "-n", messages::invalid_revision},
        {"empty", "", messages::invalid_revision},
        {"1025 bytes", std::string(1025, 'a'), messages::invalid_revision},
        {"1024 bytes reach git", std::string(1024, 'a'), messages::objects_unreadable},
        {"tab", "HEAD\t", messages::invalid_revision},
        {"line feed", "HEAD\nmain", messages::invalid_revision},
        {"delete", "HEAD\x7f", messages::invalid_revision},
        {"C1 control U+0085", "HEAD\xc2\x85", messages::invalid_revision},
        {"not UTF-8", "HEAD\xff", messages::invalid_revision},
        {"a tree", "HEAD^{tree}", messages::objects_unreadable},
        {"unknown name", "no-such-branch", messages::objects_unreadable},
        {"option after a name", "HEAD --all", messages::objects_unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = checkpoints::resolve(*git, c.revision);
        ASSERT_EQ(failure(resolved), c.message);
        if (resolved) {
            EXPECT_EQ(*resolved, head);
        }
    }
}

TEST_F(CheckpointInspection, FingerprintHashesTheFoldersAsTheyAreOnDisk) {
    const auto common = main_ / ".git";
    const auto linked_private = common / "worktrees" / "linked";
    ASSERT_TRUE(std::filesystem::is_directory(linked_private));

    const std::string main_path = main_.string();
    const std::string linked_path = linked_.string();
    const auto main_git = checkpoints::inspect(main_path, worktree_id(main_), soon());
    const auto linked_git = checkpoints::inspect(linked_path, worktree_id(linked_), soon());
    ASSERT_TRUE(main_git && linked_git);

    const auto main_print = checkpoints::fingerprint(*main_git);
    const auto linked_print = checkpoints::fingerprint(*linked_git);
    ASSERT_TRUE(main_print && linked_print);
    EXPECT_EQ(*main_print, expected_fingerprint(main_, common, common));
    EXPECT_EQ(*linked_print, expected_fingerprint(linked_, linked_private, common));
    EXPECT_NE(*main_print, *linked_print);

    EXPECT_TRUE(checkpoints::unchanged(*main_git, *main_print));
    EXPECT_EQ(failure(checkpoints::unchanged(*main_git, *linked_print)),
              messages::repository_changed);
}

TEST_F(CheckpointInspection, IdentityIsStableAcrossCommitsAndChangesWithANewClone) {
    const auto id = worktree_id(main_);
    const auto before = checkpoints::identity(main_.string(), id);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->size(), 64u);
    EXPECT_TRUE(torvi::crypto::is_sha256_hex(*before));

    fixture_.write(main_, "more", "text\n");
    fixture_.commit_all(main_, "second");
    fixture_.git(main_, "checkout -q -b other");
    EXPECT_EQ(checkpoints::identity(main_.string(), id), before);

    // A new clone takes the place of the folder; it is made before the old
    // one goes, so the file system cannot hand the old inodes back.
    const auto source = fixture_.repository("source");
    const auto clone = fixture_.root() / "clone";
    fixture_.git(fixture_.root(), "clone -q " + quote(source.string()) + " " + quote(clone.string()));
    std::filesystem::remove_all(main_ / ".git" / "worktrees");
    std::filesystem::remove_all(main_);
    std::filesystem::rename(clone, main_);

    EXPECT_EQ(worktree_id(main_), id);
    const auto after = checkpoints::identity(main_.string(), id);
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, *before);
}

TEST_F(CheckpointInspection, HeadNamesTheCommittedHeadOfEachWorktree) {
    fixture_.write(linked_, "feature", "x\n");
    fixture_.commit_all(linked_, "feature work");
    ASSERT_NE(head_of(linked_), head_of(main_));
    EXPECT_EQ(checkpoints::head(main_.string(), worktree_id(main_)), head_of(main_));
    EXPECT_EQ(checkpoints::head(linked_.string(), worktree_id(linked_)), head_of(linked_));

    const auto empty = fixture_.repository("empty", false);
    EXPECT_EQ(failure(checkpoints::head(empty.string(), worktree_id(empty))),
              messages::objects_unreadable);
    // Inspection failures come first.
    EXPECT_EQ(failure(checkpoints::head(main_.string(), worktree_id(linked_))),
              messages::worktree_identity_changed);
}

TEST_F(CheckpointInspection, FingerprintRefusesAGitEntryThatIsNeitherFileNorFolder) {
    const std::string path = main_.string();
    const auto git = checkpoints::inspect(path, worktree_id(main_), soon());
    ASSERT_TRUE(git);
    // After inspection, ".git" becomes a link: git still finds the
    // repository, the fingerprint must not.
    std::filesystem::rename(main_ / ".git", fixture_.root() / "moved.git");
    std::filesystem::create_directory_symlink(fixture_.root() / "moved.git", main_ / ".git");
    EXPECT_EQ(failure(checkpoints::fingerprint(*git)), messages::invalid_content);
}

}  // namespace

}  // namespace inspection_test
