#include "torvi_repositories/git.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_fixture.h"
#include "scoped_variable.h"
#include "torvi/testing/children.h"

namespace git_test {

using namespace std::chrono_literals;
using torvi_repositories::Git;
using torvi_repositories::GitError;
using torvi_repositories::testing::GitFixture;
using torvi_repositories::testing::ScopedVariable;

namespace {

template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

std::vector<std::string> split_at_zero(const std::string& bytes) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\0', start);
        pieces.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The fake `git` first on the search path of every child.
class FakeGit : public ::testing::Test {
protected:
    FakeGit()
        : bin_(fixture_.root() / "bin"),
          path_("PATH", (bin_.string() + ":" + std::getenv("PATH"))) {
        torvi::testing::adopt_orphans();
    }
    void SetUp() override {
        std::filesystem::create_directories(bin_);
        std::filesystem::create_symlink(TORVI_FAKE_GIT, bin_ / "git");
    }

    Git git(std::chrono::steady_clock::duration budget = 20s) const {
        return Git{.directory = folder_, .deadline = std::chrono::steady_clock::now() + budget};
    }

    // Makes the fake answer real Git commands with these bytes and this code.
    void reply(const std::string& bytes, int code) {
        const auto file = fixture_.root() / "reply";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        reply_file_.emplace("FAKE_GIT_REPLY", file.string());
        reply_code_.emplace("FAKE_GIT_EXIT", std::to_string(code));
    }

    GitFixture fixture_;
    std::filesystem::path bin_;
    std::string folder_ = "/work folder";
    ScopedVariable path_;
    std::optional<ScopedVariable> reply_file_;
    std::optional<ScopedVariable> reply_code_;
};

TEST_F(FakeGit, PassesTheFixedPrefixThenTheArgumentsUnchanged) {
    auto output = git().run_with_index({"args", "-c", "x y", "--end-of-options", ""}, std::nullopt);
    ASSERT_TRUE(output);
    const std::vector<std::string> expected = {
        "--no-pager", "--no-optional-locks", "--literal-pathspecs",
        "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
        "-c", "core.untrackedCache=false", "-c", "diff.external=",
        "-c", "core.quotePath=false", "-C", "/work folder",
        "args", "-c", "x y", "--end-of-options", ""};
    EXPECT_EQ(split_at_zero(output->standard_output), expected);
    EXPECT_EQ(output->status, 0);
}

TEST_F(FakeGit, CleansTheEnvironment) {
    ScopedVariable dir("GIT_DIR", "/elsewhere/.git");
    ScopedVariable tree("GIT_WORK_TREE", "/elsewhere");
    ScopedVariable index("GIT_INDEX_FILE", "/elsewhere/index");
    ScopedVariable odd("GIT_", "x");
    ScopedVariable locale("LC_ALL", "fr_FR.UTF-8");
    ScopedVariable kept("TORVI_KEPT", "kept");

    for (const std::optional<std::string_view> index_file :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"/private/index"}}) {
        SCOPED_TRACE(index_file ? "with an index file" : "without an index file");
        auto output = git().run_with_index({"env"}, index_file);
        ASSERT_TRUE(output);
        std::map<std::string, std::vector<std::string>> variables;
        for (const std::string& entry : split_at_zero(output->standard_output)) {
            const auto equals = entry.find('=');
            variables[entry.substr(0, equals)].push_back(entry.substr(equals + 1));
        }
        std::map<std::string, std::vector<std::string>> git_variables;
        for (const auto& [name, values] : variables)
            if (name.starts_with("GIT_")) git_variables[name] = values;
        std::map<std::string, std::vector<std::string>> expected = {
            {"GIT_OPTIONAL_LOCKS", {"0"}},      {"GIT_CONFIG_NOSYSTEM", {"1"}},
            {"GIT_CONFIG_GLOBAL", {"/dev/null"}}, {"GIT_ATTR_NOSYSTEM", {"1"}},
            {"GIT_TERMINAL_PROMPT", {"0"}},     {"GIT_NO_LAZY_FETCH", {"1"}},
            {"GIT_NO_REPLACE_OBJECTS", {"1"}},  {"GIT_ALLOW_PROTOCOL", {""}},
        };
        if (index_file) expected["GIT_INDEX_FILE"] = {"/private/index"};
        EXPECT_EQ(git_variables, expected);
        EXPECT_EQ(variables["LC_ALL"], std::vector<std::string>{"C"});
        EXPECT_EQ(variables["TORVI_KEPT"], std::vector<std::string>{"kept"});
        EXPECT_EQ(variables["PATH"].size(), 1u);
    }
}

TEST_F(FakeGit, PassesConfigurationOverridesThroughTheEnvironment) {
    ScopedVariable inherited("GIT_CONFIG_COUNT", "5");
    auto output = git().run_with_config({"env"}, {{"filter.a=b.clean", ""}, {"x.y", "z=1"}});
    ASSERT_TRUE(output);
    std::vector<std::string> config;
    for (const std::string& entry : split_at_zero(output->standard_output))
        if (entry.starts_with("GIT_CONFIG_COUNT") || entry.starts_with("GIT_CONFIG_KEY") ||
            entry.starts_with("GIT_CONFIG_VALUE"))
            config.push_back(entry);
    EXPECT_EQ(config, (std::vector<std::string>{
                          "GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=filter.a=b.clean",
                          "GIT_CONFIG_VALUE_0=", "GIT_CONFIG_KEY_1=x.y", "GIT_CONFIG_VALUE_1=z=1"}));
}

TEST_F(FakeGit, BoundsEachOutputStream) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::size_t> returned;  // nullopt: OutputLimit
    };
    const Case cases[] = {
        {{"out", "1048576"}, 1048576},
        {{"out", "1048577"}, std::nullopt},
        {{"err", "1048576"}, 0},
        {{"err", "1048577"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        auto output = git().run_with_index(c.arguments, std::nullopt);
        if (c.returned) {
            ASSERT_TRUE(output);
            EXPECT_EQ(output->standard_output, std::string(*c.returned, 'x'));
        } else {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error(), GitError::output_limit);
        }
        EXPECT_TRUE(torvi::testing::no_children_left());
    }
}

TEST_F(FakeGit, ReturnsTheWaitStatusUnjudged) {
    auto exited = git().run_with_index({"print", "partial", "exit", "3"}, std::nullopt);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(WIFEXITED(exited->status));
    EXPECT_EQ(WEXITSTATUS(exited->status), 3);
    EXPECT_EQ(exited->standard_output, "partial");

    auto killed = git().run_with_index({"signal", "9"}, std::nullopt);
    ASSERT_TRUE(killed);
    EXPECT_TRUE(WIFSIGNALED(killed->status));
    EXPECT_EQ(WTERMSIG(killed->status), 9);
}

TEST_F(FakeGit, ReadsTextAndOptionalText) {
    struct Case {
        std::string printed;
        std::string code;
        std::expected<std::string, GitError> text;
        std::expected<std::optional<std::string>, GitError> optional;
    };
    const auto failed = std::unexpected(GitError::failed);
    const Case cases[] = {
        {"main\n", "0", "main", std::optional<std::string>("main")},
        {"two\n\n", "0", "two\n", std::optional<std::string>("two\n")},
        {"crlf\r\n", "0", "crlf\r", std::optional<std::string>("crlf\r")},
        {"", "0", "", std::optional<std::string>("")},
        {"bad \xff\n", "0", std::unexpected(GitError::invalid_utf8),
         std::unexpected(GitError::invalid_utf8)},
        {"x\n", "1", failed, std::optional<std::string>()},
        {"x\n", "128", failed, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed + " exit " + c.code);
        EXPECT_EQ(git().text({"print", c.printed, "exit", c.code}), c.text);
        EXPECT_EQ(git().optional_text({"print", c.printed, "exit", c.code}), c.optional);
    }
    EXPECT_EQ(git().text({"signal", "15"}), failed);
    EXPECT_EQ(git().optional_text({"signal", "15", "exit", "1"}), failed);
}

TEST_F(FakeGit, ParsesConfigurationEntries) {
    using Entries = std::vector<torvi_repositories::ConfigEntry>;
    struct Case {
        std::string printed;
        int code;
        std::expected<Entries, GitError> entries;
    };
    const Case cases[] = {
        {"", 1, Entries{}},
        {bytes("remote.origin.url\nhttps://h/r\0remote.b.url\n\0"), 0,
         Entries{{"remote.origin.url", "https://h/r"}, {"remote.b.url", ""}}},
        {bytes("a.b\nline one\nline two\0\0c.d\nv"), 0,
         Entries{{"a.b", "line one\nline two"}, {"c.d", "v"}}},
        {bytes("remote.x.url\0"), 0, std::unexpected(GitError::failed)},
        {"", 2, std::unexpected(GitError::failed)},
        {bytes("k.k\n\xff\0"), 0, std::unexpected(GitError::invalid_utf8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.printed));
        reply(c.printed, c.code);
        EXPECT_EQ(git().config("^remote\\..*\\.url$"), c.entries);
    }
}

TEST_F(FakeGit, StopsAtTheDeadlineAndAtThreeSeconds) {
    const auto pid_file = fixture_.root() / "pid";
    auto passed = Git{.directory = folder_, .deadline = std::chrono::steady_clock::now() - 1ms}
                      .run_with_index({"grandchild", pid_file.string()}, std::nullopt);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error(), GitError::timed_out);
    EXPECT_FALSE(std::filesystem::exists(pid_file));

    const Git ten_seconds = git(10s);
    auto capped = ten_seconds.run_with_index({"sleep"}, std::nullopt);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), GitError::timed_out);
    // Cut by the command's own limit, well before the deadline it was given.
    EXPECT_LT(std::chrono::steady_clock::now(), ten_seconds.deadline);
    EXPECT_TRUE(torvi::testing::no_children_left());
}

TEST_F(FakeGit, KillsAGrandchildHoldingThePipes) {
    const auto pid_file = fixture_.root() / "pid";
    const int descriptors = torvi::testing::open_descriptor_count();
    auto output = git(1s).run_with_index({"grandchild", pid_file.string()}, std::nullopt);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), GitError::timed_out);
    const int status = torvi::testing::reap_orphan(torvi::testing::read_pid(pid_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(torvi::testing::no_children_left());
    EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors);
}

TEST_F(FakeGit, GivesTheChildOnlyItsStandardStreams) {
    const int descriptors = torvi::testing::open_descriptor_count();
    EXPECT_EQ(git().text({"fds"}), "0 1 2");
    EXPECT_EQ(torvi::testing::open_descriptor_count(), descriptors);
}

TEST_F(FakeGit, ReportsAMissingGitAsStart) {
    ScopedVariable empty_path("PATH", (fixture_.root() / "nothing").string());
    EXPECT_EQ(git().text({"print", "x"}), std::unexpected(GitError::start));
}

// Real `git`: inherited Git variables that name another repository are gone.
TEST(RealGit, IgnoresInheritedRepositoryVariables) {
    GitFixture fixture;
    const auto mine = fixture.repository("mine");
    const auto other = fixture.repository("other");
    fixture.git(mine, "config remote.origin.url https://example.com/r.git");
    fixture.git(mine, "config --add remote.origin.url ''");
    fixture.append_config(mine, "[remote \"bare\"]\n\turl\n");
    ScopedVariable dir("GIT_DIR", (other / ".git").string());
    ScopedVariable tree("GIT_WORK_TREE", other.string());
    const std::string folder = mine.string();
    const Git git{.directory = folder, .deadline = std::chrono::steady_clock::now() + 20s};
    EXPECT_EQ(git.text({"rev-parse", "--show-toplevel"}), mine.string());
    EXPECT_EQ(git.text({"rev-parse", "--is-bare-repository"}), "false");
    EXPECT_EQ(git.config("^remote\\.origin\\.url$"),
              (std::vector<torvi_repositories::ConfigEntry>{
                  {"remote.origin.url", "https://example.com/r.git"}, {"remote.origin.url", ""}}));
    EXPECT_EQ(git.config("^remote\\.bare\\.url$"), std::unexpected(GitError::failed));
    EXPECT_EQ(git.config("^nothing\\.matches$"),
              std::vector<torvi_repositories::ConfigEntry>{});
}

TEST(CanonicalOutput, ResolvesLinksAndDots) {
    GitFixture fixture;
    const auto real = fixture.root() / "real";
    std::filesystem::create_directories(real / "sub");
    std::filesystem::create_directory_symlink(real, fixture.root() / "link");
    EXPECT_EQ(torvi_repositories::canonical_output((fixture.root() / "link/sub/..").string()),
              real.string());
    EXPECT_EQ(torvi_repositories::canonical_output((fixture.root() / "missing").string()),
              std::unexpected(GitError::failed));
    EXPECT_EQ(torvi_repositories::text_output("a\n"), "a");
}

}  // namespace

}  // namespace git_test
