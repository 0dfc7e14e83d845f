/*
 * Runs the inspection, the revision resolution and the fingerprint against a fake git whose output
 * and exit code each case chooses, and checks which message comes back. The fixture puts the fake
 * first on PATH and passes the answer through environment variables, so reply() has to be called
 * before the function under test. The same answer goes to each git command until the next reply(),
 * so a function that runs several commands sees the same bytes several times. One test instead
 * records the arguments git received and compares them byte by byte.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "scoped_variable.h"
#include "torvi/testing/children.h"
#include "torvi_repositories/checkpoints/fingerprint.h"
#include "torvi_repositories/checkpoints/inspect.h"
#include "torvi_repositories/checkpoints/resolve.h"
#include "torvi_repositories/identity.h"

namespace command_outcome_test {

using namespace std::chrono_literals;
namespace checkpoints = torvi_repositories::checkpoints;
namespace messages = torvi_repositories::checkpoints::messages;
using torvi_repositories::Git;
using torvi_repositories::testing::GitFixture;
using torvi_repositories::testing::ScopedVariable;

namespace {

// Output of git that a real repository would never give, from the fake
// `git` first on the search path: each answer reaches the user as the one
// sentence of its kind.
class CheckpointCommandOutcome : public ::testing::Test {
protected:
    // The new PATH is computed from the old one before path_ sets it. The initialisers run in the
    // order the members are declared, so fixture_ must stay ahead of folder_ and bin_, and bin_
    // ahead of path_.
    CheckpointCommandOutcome()
        : folder_((fixture_.root() / "work").string()),
          bin_(fixture_.root() / "bin"),
          path_("PATH", bin_.string() + ":" + std::getenv("PATH")) {
        torvi::testing::adopt_orphans();
        std::filesystem::create_directories(folder_);
        std::filesystem::create_directories(bin_);
        std::filesystem::create_symlink(TORVI_FAKE_GIT, bin_ / "git");
        // A regular file for the fingerprint test, which names it where git would name a folder.
        std::ofstream(fixture_.root() / "file") << "not a folder";
    }

    // Every git command now prints these bytes and ends with this code.
    void reply(const std::string& bytes, int code) {
        // The bytes go through a file opened in binary mode, because an environment variable could
        // not carry every answer: one of them is more than a million bytes long.
        const auto file = fixture_.root() / "reply";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        // emplace destroys the previous override before it builds the next one, so repeated
        // replies replace each other instead of nesting.
        reply_file_.emplace("FAKE_GIT_REPLY", file.string());
        reply_code_.emplace("FAKE_GIT_EXIT", std::to_string(code));
    }

    // Each call gives a new deadline 30 seconds away, so a slow case does not use up the time of
    // the next.
    Git git() const {
        return Git{.directory = folder_, .deadline = std::chrono::steady_clock::now() + 30s};
    }

    // No message means that the case must succeed. This matches what failure() returns, so both
    // outcomes are checked by one comparison.
    struct Case {
        const char* name;
        std::string reply;
        int code;
        std::optional<std::string_view> message;
    };

    GitFixture fixture_;
    std::string folder_;
    std::filesystem::path bin_;
    ScopedVariable path_;
    std::optional<ScopedVariable> reply_file_;
    std::optional<ScopedVariable> reply_code_;
};

template <class T>
std::optional<std::string> failure(const checkpoints::CheckpointResult<T>& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

// The last two cases share the output "false\n" and differ in the exit code. With code 0 the first
// answer is accepted, and the same bytes then come back as the top-level path, which does not
// resolve. The long reply is 1,048,577 bytes, one more than 1024 * 1024.
TEST_F(CheckpointCommandOutcome, InspectionMapsEveryAnswer) {
    const std::string id =
        torvi_repositories::identity(torvi_repositories::worktree_kind_word, folder_);
    const std::vector<Case> cases = {
        {"not UTF-8", "fals\xff\n", 0, messages::not_utf8},
        {"over the output bound", std::string(1048577, 'x'), 0, messages::output_limit},
        {"bare", "true\n", 0, messages::not_worktree_top},
        {"anything but false", "false\n\n", 0, messages::not_worktree_top},
        {"non-zero exit", "false\n", 1, messages::objects_unreadable},
        {"top level cannot be resolved", "false\n", 0, messages::objects_unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply, c.code);
        EXPECT_EQ(failure(checkpoints::inspect(folder_, id, git().deadline)), c.message);
    }
}

// Only 40 or 64 lower-case hexadecimal digits on a single line are taken as an id. The last case
// prints a sound id but exits with 128, so the exit code must win over the output.
TEST_F(CheckpointCommandOutcome, ResolutionAcceptsOnlyObjectIds) {
    const std::string sha1(40, 'a');
    const std::string sha256(64, 'b');
    const std::vector<Case> cases = {
        {"SHA-1 id", sha1 + "\n", 0, std::nullopt},
        {"SHA-256 id", sha256 + "\n", 0, std::nullopt},
        {"upper case", std::string(40, 'A') + "\n", 0, messages::invalid_content},
        {"short", "abc\n", 0, messages::invalid_content},
        {"two lines", sha1 + "\n" + sha1 + "\n", 0, messages::invalid_content},
        {"nothing", "", 0, messages::invalid_content},
        {"not UTF-8", "\xff\n", 0, messages::not_utf8},
        {"non-zero exit", sha1 + "\n", 128, messages::objects_unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply, c.code);
        const auto resolved = checkpoints::resolve(git(), "HEAD");
        ASSERT_EQ(failure(resolved), c.message);
        if (resolved) {
            // The result is the reply without its line feed, which is put back here for the
            // comparison.
            EXPECT_EQ(*resolved + "\n", c.reply);
        }
    }
}

TEST_F(CheckpointCommandOutcome, RevisionReachesGitAfterTheEndOfOptions) {
    const auto recorded = fixture_.root() / "arguments";
    ScopedVariable arguments("FAKE_GIT_ARGUMENTS", recorded.string());
    reply(std::string(40, 'a') + "\n", 0);
    ASSERT_TRUE(checkpoints::resolve(git(), "main --all"));
    std::ifstream in(recorded, std::ios::binary);
    const std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is given because the text holds zero bytes and would otherwise end at the first:
    // 10 + 9 + 17 + 20 = 56, each word counted with its zero byte. "main --all" stays one word
    // with the commit suffix attached, so its second half cannot be read as an option.
    EXPECT_EQ(words, std::string("rev-parse\0--verify\0--end-of-options\0main --all^{commit}\0", 56));
}

// The reply is used as the path of a Git folder. An existing entry of the wrong kind is invalid
// content, while a path that does not exist is reported as unreadable objects.
TEST_F(CheckpointCommandOutcome, FingerprintNeedsGitFoldersThatAreFolders) {
    const std::vector<Case> cases = {
        {"a regular file", (fixture_.root() / "file").string() + "\n", 0,
         messages::invalid_content},
        {"a missing folder", (fixture_.root() / "gone").string() + "\n", 0,
         messages::objects_unreadable},
        // The folder itself has no ".git" entry.
        {"a folder", folder_ + "\n", 0, messages::invalid_content},
        {"non-zero exit", folder_ + "\n", 128, messages::objects_unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply(c.reply, c.code);
        EXPECT_EQ(failure(checkpoints::fingerprint(git())), c.message);
    }
}

}  // namespace

}  // namespace command_outcome_test
