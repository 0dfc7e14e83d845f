// Capturing the checkpoint of a real worktree: bases, previous revisions,
// the snapshot's own limits and a repository replaced during the capture.
#include "torvi_repositories/checkpoints/capture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "checkpoint_golden.h"
#include "git_fixture.h"
#include "scoped_variable.h"
#include "torvi_repositories/identity.h"

namespace capture_test {

namespace {

namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = checkpoints::messages;
namespace fs = std::filesystem;
using torvi_repositories::testing::expect_golden;
using torvi_repositories::testing::git_stand_in;
using torvi_repositories::testing::GitFixture;
using torvi_repositories::testing::numbered_lines;
using torvi_repositories::testing::object_id;
using torvi_repositories::testing::replace_all;
using torvi_repositories::testing::ScopedVariable;
using torvi_tasks::reviews::CheckpointSnapshot;

constexpr std::string_view sha256_empty_tree =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

class Capture : public ::testing::Test {
protected:
    Capture() { make_repository("init -q"); }

    void make_repository(const std::string& init) {
        repository_ = fixture_.root() / ("work-" + std::to_string(++repositories_));
        fs::create_directories(repository_);
        fixture_.git(repository_, init);
        fixture_.write(repository_, "README", "hello\n");
        fixture_.write(repository_, "src/main.c", "int main(void) {\n    return 0;\n}\n");
        fixture_.write(repository_, "empty", "");
        fixture_.commit_all(repository_, "first");
        folder_ = repository_.string();
        worktree_id_ =
            torvi_repositories::identity(torvi_repositories::worktree_kind_word, folder_);
    }

    std::string commit(const std::string& relative, std::string_view bytes) {
        fixture_.write(repository_, relative, bytes);
        fixture_.commit_all(repository_, "change " + relative);
        return object_id(repository_, "HEAD");
    }

    checkpoints::CheckpointResult<CheckpointSnapshot> capture(
        std::string_view base, std::optional<std::string_view> previous = std::nullopt) const {
        return checkpoints::capture(folder_, worktree_id_, base, previous);
    }

    void expect_refused(std::string_view base, std::optional<std::string_view> previous,
                        std::string_view message) const {
        const auto snapshot = capture(base, previous);
        ASSERT_FALSE(snapshot) << base;
        EXPECT_EQ(snapshot.error().message(), message) << base;
    }

    GitFixture fixture_;
    int repositories_ = 0;
    fs::path repository_;
    std::string folder_;
    std::string worktree_id_;
};

TEST_F(Capture, AFirstCheckpointListsEveryFileOfHeadAsAdded) {
    const auto snapshot = capture("");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->task.base_revision, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(snapshot->task.head_revision, object_id(repository_, "HEAD"));
    EXPECT_EQ(snapshot->previous, std::nullopt);
    expect_golden("capture/first_checkpoint", *snapshot);

    // The empty tree's id stands for the same base.
    const auto same = capture("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, *snapshot);
}

TEST_F(Capture, ASha256RepositoryHasItsOwnEmptyTree) {
    make_repository("init -q --object-format=sha256");
    const auto snapshot = capture("");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->task.base_revision, sha256_empty_tree);
    EXPECT_EQ(snapshot->task.head_revision.size(), 64u);
    EXPECT_EQ(snapshot->task.files.size(), 3u);
    expect_golden("capture/sha256_first_checkpoint", *snapshot);
}

TEST_F(Capture, ResolvesTheBaseAndComparesThePreviousHeadToo) {
    const std::string base = object_id(repository_, "HEAD");
    fixture_.git(repository_, "tag v1");
    const std::string previous = commit("README", "hello\nworld\n");
    commit("src/main.c", "int main(void) {\n    return 1;\n}\n");

    const auto snapshot = capture("v1", previous);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->task.base_revision, base);
    ASSERT_TRUE(snapshot->previous);
    EXPECT_EQ(snapshot->previous->base_revision, previous);
    expect_golden("capture/with_previous", *snapshot);

    const auto by_id = capture(base, "HEAD~1");
    ASSERT_TRUE(by_id) << by_id.error();
    EXPECT_EQ(*by_id, *snapshot);
}

TEST_F(Capture, HeadAsBaseOrPreviousGivesComparisonsWithoutFiles) {
    const auto snapshot = capture("HEAD", "HEAD");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->task.files.empty());
    EXPECT_EQ(snapshot->task.base_revision, snapshot->task.head_revision);
    ASSERT_TRUE(snapshot->previous);
    EXPECT_TRUE(snapshot->previous->files.empty());
}

TEST_F(Capture, RefusesRevisionsThatAreNotCommits) {
    const std::string tree = object_id(repository_, "HEAD^{tree}");
    struct Case {
        std::string_view base;
        std::optional<std::string_view> previous;
        std::string_view message;
    };
    const Case cases[] = {
        {"-x", std::nullopt, messages::invalid_revision},
        {"--output=/tmp/x", std::nullopt, messages::invalid_revision},
        {"HEAD", "-x", messages::invalid_revision},
        {"HEAD", "", messages::invalid_revision},
        {"no-such-branch", std::nullopt, messages::objects_unreadable},
        {tree, std::nullopt, messages::objects_unreadable},
        {"HEAD", "no-such-branch", messages::objects_unreadable},
        // The other object format's empty tree is only a name here.
        {sha256_empty_tree, std::nullopt, messages::objects_unreadable},
        {"HEAD", "4b825dc642cb6eb9a060e54bf8d69288fbee4904", messages::objects_unreadable},
    };
    for (const auto& c : cases) expect_refused(c.base, c.previous, c.message);
}

TEST_F(Capture, AFolderThatIsNotTheWorktreeTopIsReportedBeforeItsRevisions) {
    // The revisions are resolved while the folder's queries run; the folder's
    // own failure still comes first.
    const std::string inner = folder_ + "/src";
    const auto snapshot = checkpoints::capture(
        inner, torvi_repositories::identity(torvi_repositories::worktree_kind_word, inner),
        "no-such-branch", "no-such-branch");
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), messages::not_worktree_top);
}

TEST_F(Capture, ReportsAnotherWorktreeIdentity) {
    const auto snapshot = checkpoints::capture(
        folder_, torvi_repositories::identity(torvi_repositories::worktree_kind_word, "/elsewhere"),
        "", std::nullopt);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), messages::worktree_identity_changed);
}

TEST_F(Capture, ReturnsTheSnapshotValidationCode) {
    // The task comparison holds 6,004 lines and the previous one 4,003:
    // each within its limit, together over the snapshot's.
    const std::string old_lines =
        numbered_lines(2000, "old") + numbered_lines(6000).substr(numbered_lines(2000).size());
    const std::string previous = commit("lines.txt", old_lines);
    commit("lines.txt", numbered_lines(6000));
    expect_refused("", previous, "diff_line_capacity_exceeded");

    // Forty lines of 16,000 bytes are within every line limit but not the
    // snapshot's size.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += std::string(16000, static_cast<char>('a' + i % 26)) + "\n";
    commit("wide.txt", wide);
    expect_refused("HEAD~1", std::nullopt, "snapshot_capacity_exceeded");
}

TEST_F(Capture, RefusesAFileLargerThanTheOutputBound) {
    commit("large.bin", std::string(1024 * 1024 + 1, 'x'));
    expect_refused("HEAD~1", std::nullopt, messages::output_limit);
}

TEST_F(Capture, ReportsARepositoryReplacedWhileItRuns) {
    // A `git` that, once, replaces the repository's Git directory with a copy
    // when the listing is given the commits to compare, or when the content
    // reader is asked for its first file, a moment later each time; in the
    // second case the copy has lost its objects, so the reads fail too and
    // the replacement is still what is reported. The check that follows the
    // reads sees each replacement, however early its own run was made.
    const fs::path bin = fixture_.root() / "bin";
    fs::create_directories(bin);
    // Found before the stand-in is first on the search path.
    const std::string real_git = torvi_repositories::testing::real_git();
    ScopedVariable path("PATH", bin.string() + ":" + std::getenv("PATH"));
    struct Case {
        std::string_view reader;
        std::string_view damage;
    };
    const Case cases[] = {
        {"diff-tree", ""},
        {"diff-tree", "rm -rf '@REPOSITORY@/.git/objects'/[0-9a-f][0-9a-f]"},
        {"cat-file", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].reader) + " " + std::string(cases[i].damage));
        make_repository("init -q");
        commit("README", "hello\nagain\n");
        const std::string marker = (fixture_.root() / ("replaced-" + std::to_string(i))).string();
        // The listing starts with the opening and reads the commits to
        // compare once the opening has ended; the content reader starts then
        // too and is asked for the listed files' contents after the listing.
        std::string script = R"sh(#!/bin/sh
case " $* " in *' @READER@ '*)
  IFS= read -r first
  if [ ! -e '@MARKER@' ]; then
    touch '@MARKER@'
    sleep 0.2
    mv '@REPOSITORY@/.git' '@REPOSITORY@/.git-old'
    cp -a '@REPOSITORY@/.git-old' '@REPOSITORY@/.git'
    @DAMAGE@
  fi
  { printf '%s\n' "$first"; exec cat; } | exec '@GIT@' "$@" ;;
esac
exec '@GIT@' "$@"
)sh";
        replace_all(script, "@READER@", cases[i].reader);
        replace_all(script, "@DAMAGE@", cases[i].damage);
        replace_all(script, "@MARKER@", marker);
        replace_all(script, "@REPOSITORY@", folder_);
        replace_all(script, "@GIT@", real_git);
        std::ofstream(bin / "git") << script;
        fs::permissions(bin / "git", fs::perms::owner_all);

        expect_refused("HEAD~1", std::nullopt, messages::repository_changed);
        EXPECT_TRUE(fs::exists(marker));
        if (cases[i].damage.empty()) {
            // The same capture of the copy, now settled, succeeds.
            EXPECT_TRUE(capture("HEAD~1"));
        }
    }
}

// A `git` first on the search path that logs one line per run.
TEST_F(Capture, RunsAFewGitProcessesWhateverTheNumberOfFilesAndLeavesNoScratch) {
    const fs::path bin = fixture_.root() / "bin";
    const fs::path log = fixture_.root() / "runs";
    const fs::path tmp = fixture_.root() / "tmp";
    fs::create_directories(tmp);
    std::string script = R"sh(#!/bin/sh
echo "$*" >> '@LOG@'
exec '@GIT@' "$@"
)sh";
    replace_all(script, "@LOG@", log.string());
    ScopedVariable path("PATH", git_stand_in(bin, script));
    ScopedVariable tmpdir("TMPDIR", tmp.string());
    std::vector<std::string> lines;
    auto runs = [&] {
        std::ifstream in(log);
        lines.clear();
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        fs::remove(log);
        return lines.size();
    };

    // With the three files of the first commit, 61 make the largest first
    // checkpoint.
    for (int files : {1, 61}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        make_repository("init -q");
        fixture_.git(repository_, "tag base");
        for (int i = 0; i < files; ++i)
            fixture_.write(repository_, "f" + std::to_string(i), numbered_lines(40 + i));
        fixture_.commit_all(repository_, "many");
        const std::string previous = commit("README", "hello\nagain\n");
        runs();

        const auto with_previous = capture("base", previous);
        ASSERT_TRUE(with_previous) << with_previous.error();
        EXPECT_EQ(with_previous->task.files.size(), static_cast<std::size_t>(files) + 1);
        EXPECT_LE(runs(), 8u);
        const auto first = capture("");
        ASSERT_TRUE(first) << first.error();
        EXPECT_LE(runs(), 8u);
        // The opening's own run resolves a named base.
        const auto named = capture("base");
        ASSERT_TRUE(named) << named.error();
        EXPECT_LE(runs(), 5u);
        // The listing, started ahead, brings every line diff.
        EXPECT_EQ(std::ranges::count_if(lines,
                                        [](const std::string& line) {
                                            return line.find(" diff-tree ") != std::string::npos &&
                                                   line.ends_with(" --stdin --");
                                        }),
                  1);
        for (const std::string& line : lines) EXPECT_EQ(line.find("--no-index"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    commit("wide.txt", std::string(16385, 'w') + "\n");
    expect_refused("HEAD~1", std::nullopt, messages::line_limit);
    EXPECT_TRUE(fs::is_empty(tmp));
    commit("large.bin", std::string(1024 * 1024 + 1, 'x'));
    expect_refused("HEAD~1", std::nullopt, messages::output_limit);
    EXPECT_TRUE(fs::is_empty(tmp));
}

// The capture's first command answers several queries at once, the base's
// resolution among them; with it and the fingerprint's combined query
// refused, each query runs on its own, and every snapshot and sentence must
// be the same.
TEST_F(Capture, GivesTheSameOutcomeWhenEachQueryRunsOnItsOwn) {
    const std::string previous = commit("README", "hello\nworld\n");
    fixture_.git(repository_, "tag v2");
    // A file whose name is a base text with the suffix the resolution adds:
    // the combined run, which takes file names too, prints the name.
    commit("nothing^{commit}", "a file\n");
    commit("src/main.c", "int main(void) {\n    return 2;\n}\n");
    const fs::path sub = repository_ / "src";
    const std::string linked = fixture_.worktree(repository_, "linked", "side").string();
    struct Case {
        std::string name;
        std::string folder;
        std::string base;
        std::optional<std::string> previous;
    };
    const std::vector<Case> cases = {
        {"first checkpoint", folder_, "", std::nullopt},
        {"with previous", folder_, "HEAD~3", previous},
        {"linked worktree", linked, "HEAD~1", std::nullopt},
        {"a tag", folder_, "v2", std::nullopt},
        {"an abbreviated id", folder_, previous.substr(0, 10), std::nullopt},
        {"not the top folder", sub.string(), "", std::nullopt},
        {"no such base", folder_, "no-such-branch", std::nullopt},
        {"a range", folder_, "HEAD~2..HEAD", std::nullopt},
        {"a negation", folder_, "^HEAD~1", std::nullopt},
        {"a file name", folder_, "nothing", std::nullopt},
        {"not a commit", folder_, "HEAD^{tree}", std::nullopt},
    };
    auto all = [&] {
        std::vector<checkpoints::CheckpointResult<CheckpointSnapshot>> outcomes;
        for (const Case& c : cases) {
            const std::string id =
                torvi_repositories::identity(torvi_repositories::worktree_kind_word, c.folder);
            outcomes.push_back(checkpoints::capture(c.folder, id, c.base, c.previous));
        }
        return outcomes;
    };
    const auto together = all();
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(together[i]) << cases[i].name;
    for (std::size_t i = 5; i < cases.size(); ++i) EXPECT_FALSE(together[i]) << cases[i].name;

    ScopedVariable path("PATH", git_stand_in(fixture_.root() / "bin", R"sh(#!/bin/sh
case " $* " in
  *' --show-object-format --verify '*) exit 2 ;;
  *' --show-object-format HEAD^{commit} '*) exit 2 ;;
  *' --absolute-git-dir --path-format=absolute --git-common-dir '*) exit 2 ;;
esac
exec '@GIT@' "$@"
)sh"));
    const auto one_by_one = all();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(together[i], one_by_one[i]) << cases[i].name;
}

}  // namespace

}  // namespace capture_test
