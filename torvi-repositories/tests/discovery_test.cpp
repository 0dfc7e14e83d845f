#include "torvi_repositories/discovery.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoints/checkpoint_fixture.h"
#include "git_fixture.h"
#include "scoped_variable.h"
#include "torvi_repositories/identity.h"
#include "torvi_repositories/sentences.h"

namespace discovery_test {

namespace {

namespace fs = std::filesystem;
namespace sentences = torvi_repositories::sentences;
using torvi_repositories::discover;
using torvi_repositories::discover_with_limits;
using torvi_repositories::Discovery;
using torvi_repositories::DiscoveryLimits;
using torvi_repositories::Repository;
using torvi_repositories::identity;
using torvi_repositories::testing::GitFixture;

const Repository* find(const Discovery& discovery, const fs::path& path) {
    for (const Repository& repository : discovery.repositories)
        if (repository.path == path.string()) return &repository;
    return nullptr;
}

std::vector<std::string> paths(const Discovery& discovery) {
    std::vector<std::string> result;
    for (const Repository& repository : discovery.repositories) result.push_back(repository.path);
    return result;
}

bool has_warning(const Discovery& discovery, std::string_view sentence) {
    return std::ranges::find(discovery.warnings, sentence) != discovery.warnings.end();
}

std::string located(std::string_view sentence, std::string_view location) {
    return std::string(sentence) + " Location: \"" + std::string(location) + "\".";
}

TEST(Discover, RefusesAnUnusableFolder) {
    GitFixture fixture;
    fixture.write(fixture.root(), "file", "x");
    EXPECT_EQ(discover((fixture.root() / "missing").string()).error().sentence,
              sentences::folder_missing);
    EXPECT_EQ(discover((fixture.root() / "file").string()).error().sentence,
              sentences::not_a_folder);
    const fs::path odd = fixture.root() / "caf\xff";
    fs::create_directory(odd);
    EXPECT_EQ(discover(odd.string()).error().sentence, sentences::folder_not_utf8);
}

// One project folder holding every shape the walk meets.
class DiscoverTree : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path root = fixture_.root() / "projects";
        main_ = fixture_.repository("projects/app");
        fixture_.git(main_, "config remote.origin.url https://user:secret@example.com/app.git");
        fixture_.git(main_, "config remote.mirror.url git@mirror.example:app.git");
        linked_ = fixture_.worktree(main_, "projects/app/.worktrees/feature", "feature");
        const fs::path library = fixture_.repository("library-source");
        submodule_ = fixture_.submodule(main_, library, "vendor/lib");
        bare_ = fixture_.bare("projects/bare.git");
        empty_ = fixture_.repository("projects/empty", false);
        detached_ = fixture_.repository("projects/detached");
        fixture_.detach(detached_);
        nested_ = fixture_.repository("projects/app/tools/nested");
        fixture_.write(main_, "untracked.txt", "dirty");
        // A ".git" that is a symbolic link, and folders never entered.
        fs::create_directories(root / "linked-git");
        fs::create_directory_symlink(detached_ / ".git", root / "linked-git" / ".git");
        fixture_.repository("projects/node_modules/dep");
        fixture_.repository("projects/.cache/hidden");
        fixture_.repository("projects/target/built");
        fs::create_directory_symlink(library, root / "link-to-library");
        root_ = root;
    }

    GitFixture fixture_;
    fs::path root_, main_, linked_, submodule_, bare_, empty_, detached_, nested_;
};

TEST_F(DiscoverTree, FindsEveryKindOnce) {
    auto discovery = discover(root_.string());
    ASSERT_TRUE(discovery) << discovery.error().sentence;
    EXPECT_EQ(discovery->root, root_.string());
    const std::vector<std::string> expected = {
        main_.string(),    linked_.string(), nested_.string(), submodule_.string(),
        bare_.string(),    detached_.string(), empty_.string()};
    std::vector<std::string> sorted = expected;
    std::ranges::sort(sorted);
    EXPECT_EQ(paths(*discovery), sorted);
    EXPECT_FALSE(discovery->truncated);
    EXPECT_EQ(discovery->warnings,
              std::vector<std::string>{located(sentences::inspection_failures[1], "linked-git")});

    const Repository* app = find(*discovery, main_);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->kind, "repository");
    EXPECT_EQ(app->name, "app");
    EXPECT_EQ(app->branch, "main");
    EXPECT_TRUE(app->head && app->head->size() == 40);
    EXPECT_TRUE(app->dirty);
    EXPECT_EQ(app->repository_id, identity("repository", (main_ / ".git").string()));
    EXPECT_EQ(app->worktree_id, identity("worktree", main_.string()));
    EXPECT_EQ(app->last_activity_kind, "commit");
    EXPECT_TRUE(app->last_activity_at.has_value());
    EXPECT_EQ(app->remotes, (std::vector<torvi_repositories::Remote>{
                                {"origin", "https://example.com/app.git"},
                                {"mirror", "mirror.example:app.git"}}));

    const Repository* feature = find(*discovery, linked_);
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(feature->kind, "worktree");
    EXPECT_EQ(feature->branch, "feature");
    EXPECT_EQ(feature->repository_id, app->repository_id);
    EXPECT_NE(feature->worktree_id, app->worktree_id);
    EXPECT_FALSE(feature->dirty);

    const Repository* lib = find(*discovery, submodule_);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->kind, "submodule");
    EXPECT_EQ(lib->parent_worktree_id, app->worktree_id);

    const Repository* bare = find(*discovery, bare_);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->kind, "bare");
    EXPECT_FALSE(bare->dirty);
    EXPECT_FALSE(bare->head);
    EXPECT_EQ(bare->repository_id, identity("repository", bare_.string()));

    const Repository* empty = find(*discovery, empty_);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->branch, "main");
    EXPECT_FALSE(empty->head);
    EXPECT_FALSE(empty->last_activity_at);
    EXPECT_FALSE(empty->last_activity_kind);

    const Repository* detached = find(*discovery, detached_);
    ASSERT_NE(detached, nullptr);
    EXPECT_FALSE(detached->branch);
    EXPECT_TRUE(detached->head);
    EXPECT_EQ(find(*discovery, nested_)->kind, "repository");
}

// Discovery asks several questions of one command where the answers allow;
// with every such command refused, each question runs on its own, and the
// result must be the same to the byte.
TEST_F(DiscoverTree, GivesTheSameResultWhenEachQueryRunsOnItsOwn) {
    fixture_.git(main_, "config filter.crypt.clean 'false'");
    fixture_.git(main_, "config filter.crypt.required true");
    // A newest reflog entry naming an older commit than the head, and no
    // reflog at all: the reflog's one run cannot answer for the head.
    {
        std::ifstream in(main_ / ".git" / "logs" / "HEAD");
        std::string first;
        std::getline(in, first);
        in.close();
        std::ofstream(main_ / ".git" / "logs" / "HEAD", std::ios::trunc) << first << "\n";
    }
    fs::remove(detached_ / ".git" / "logs" / "HEAD");
    const auto together = discover(root_.string());
    ASSERT_TRUE(together) << together.error().sentence;

    torvi_repositories::testing::ScopedVariable path(
        "PATH", torvi_repositories::testing::git_stand_in(fixture_.root() / "bin", R"sh(#!/bin/sh
case " $* " in
  *' --is-bare-repository --absolute-git-dir '*) exit 2 ;;
  *' ^(remote'*) exit 2 ;;
  *'%x00'*) exit 2 ;;
esac
exec '@GIT@' "$@"
)sh"));
    const auto one_by_one = discover(root_.string());
    ASSERT_TRUE(one_by_one) << one_by_one.error().sentence;
    EXPECT_EQ(*together, *one_by_one);
    EXPECT_TRUE(has_warning(*together, sentences::filters_disabled));
}

// Git answers the superproject query with a second process that looks for a
// repository above the worktree; where none can lie above, the query is left
// out of the combined one (the test above shows the answers unchanged).
TEST_F(DiscoverTree, LeavesOutTheQueriesThatCannotChangeTheAnswers) {
    const fs::path log = fixture_.root() / "runs";
    std::string script = R"sh(#!/bin/sh
echo "$*" >> '@LOG@'
exec '@GIT@' "$@"
)sh";
    torvi_repositories::testing::replace_all(script, "@LOG@", log.string());
    torvi_repositories::testing::ScopedVariable path(
        "PATH", torvi_repositories::testing::git_stand_in(fixture_.root() / "bin", script));
    const auto discovery = discover(root_.string());
    ASSERT_TRUE(discovery) << discovery.error().sentence;
    EXPECT_EQ(discovery->repositories.size(), 7u);

    std::ifstream in(log);
    std::vector<std::string> asked, not_asked;
    for (std::string line; std::getline(in, line);) {
        const std::size_t folder = line.find(" -C ");
        const std::size_t query = line.find(" rev-parse --is-bare-repository --absolute-git-dir ");
        if (folder == std::string::npos || query == std::string::npos) continue;
        const std::string name = line.substr(folder + 4, query - folder - 4);
        (line.find("--show-superproject-working-tree") != std::string::npos ? asked : not_asked)
            .push_back(name);
    }
    std::ranges::sort(asked);
    std::ranges::sort(not_asked);
    std::vector<std::string> inside = {linked_.string(), nested_.string(), submodule_.string()};
    std::vector<std::string> alone = {bare_.string(), detached_.string(), empty_.string(),
                                      main_.string()};
    std::ranges::sort(inside);
    std::ranges::sort(alone);
    EXPECT_EQ(asked, inside);
    EXPECT_EQ(not_asked, alone);
    // Every newest reflog entry here names its head: one run answers both
    // activity times.
    in.clear();
    in.seekg(0);
    for (std::string line; std::getline(in, line);)
        EXPECT_EQ(line.find(" log -1 "), std::string::npos) << line;
}

// Candidates are inspected several at once; what they give is still taken
// in the order the walk met them.
TEST(DiscoverOrder, KeepsTheWarningsAndTheLimitInWalkOrder) {
    GitFixture fixture;
    const fs::path root = fixture.root() / "many";
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        if (i % 3 == 0) {
            fixture.repository("many/" + name);
            continue;
        }
        // A ".git" file naming no Git directory: git refuses the folder.
        fixture.write(root / name, ".git", "gitdir: /nonexistent/" + name + "\n");
        expected.push_back(located(sentences::inspection_failures[1], name));
    }
    auto discovery = discover(root.string());
    ASSERT_TRUE(discovery) << discovery.error().sentence;
    EXPECT_EQ(discovery->warnings, expected);
    EXPECT_EQ(discovery->repositories.size(), 8u);

    DiscoveryLimits three;
    three.max_repositories = 3;
    auto limited = discover_with_limits(root.string(), three);
    ASSERT_TRUE(limited);
    EXPECT_EQ(paths(*limited), (std::vector<std::string>{(root / "r00").string(),
                                                          (root / "r03").string(),
                                                          (root / "r06").string()}));
    // The failures met before the third repository, then the limit.
    expected.resize(4);
    expected.push_back(std::string(sentences::repository_limit));
    EXPECT_EQ(limited->warnings, expected);
    EXPECT_TRUE(limited->truncated);
}

TEST_F(DiscoverTree, ListsTheEnclosingRepositoryOfASubfolder) {
    const fs::path inside = main_ / "tools";
    auto discovery = discover(inside.string());
    ASSERT_TRUE(discovery);
    EXPECT_EQ(paths(*discovery), (std::vector<std::string>{main_.string(), nested_.string()}));
}

TEST_F(DiscoverTree, ReportsTheNewerReflogAsLastActivity) {
    // A checkout dated after the commit writes a newer reflog entry.
    torvi_repositories::testing::shell(
        "GIT_COMMITTER_DATE=2025-06-01T00:00:00Z git -C " +
        torvi_repositories::testing::quoted(detached_.string()) + " checkout -q main 2>/dev/null");
    auto discovery = discover(detached_.string());
    ASSERT_TRUE(discovery);
    ASSERT_EQ(discovery->repositories.size(), 1u);
    EXPECT_EQ(discovery->repositories[0].last_activity_kind, "reflog");
}

TEST_F(DiscoverTree, StopsAtEachLimit) {
    struct Case {
        const char* name;
        DiscoveryLimits limits;
        std::string_view warning;
    };
    DiscoveryLimits depth;
    depth.max_depth = 1;
    DiscoveryLimits directories;
    directories.max_directories = 3;
    DiscoveryLimits bytes;
    bytes.max_path_bytes = root_.string().size() * 3;
    DiscoveryLimits repositories;
    repositories.max_repositories = 2;
    DiscoveryLimits time;
    time.total_time = std::chrono::seconds(0);
    DiscoveryLimits walk;
    walk.scan_time = std::chrono::seconds(0);
    const Case cases[] = {
        {"depth", depth, sentences::depth_limit},
        {"directories", directories, sentences::directory_limit},
        {"path bytes", bytes, sentences::path_memory_limit},
        {"repositories", repositories, sentences::repository_limit},
        {"total time", time, sentences::time_limit},
        {"walk time", walk, sentences::scan_time_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto discovery = discover_with_limits(root_.string(), c.limits);
        ASSERT_TRUE(discovery);
        EXPECT_TRUE(discovery->truncated);
        EXPECT_TRUE(has_warning(*discovery, c.warning));
        EXPECT_EQ(std::ranges::count(discovery->warnings, c.warning), 1);
        EXPECT_LT(discovery->repositories.size(), 7u);
    }
    auto limited = discover_with_limits(root_.string(), repositories);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->repositories.size(), 2u);
}

TEST(DiscoverFilters, NeverRunsTheRepositorysContentFilters) {
    GitFixture fixture;
    const fs::path repository = fixture.repository("filtered");
    const fs::path marker = fixture.root() / "filter-ran";
    for (const std::string driver : {"plain", "a=b"}) {
        fixture.git(repository, "config " + torvi_repositories::testing::quoted("filter." + driver + ".clean") +
                                    " " + torvi_repositories::testing::quoted("touch " + marker.string() + "; cat"));
    }
    fixture.write(repository, ".gitattributes", "one filter=plain\ntwo filter=a=b\n");
    fixture.write(repository, "one", "aaaa");
    fixture.write(repository, "two", "aaaa");
    fixture.git(repository, "-c filter.plain.clean=cat -c filter.a=b.clean=cat add -A");
    fixture.git(repository, "-c filter.plain.clean=cat -c filter.a=b.clean=cat commit -q -m f");
    // Same sizes, new times: status must read and filter the contents.
    fixture.write(repository, "one", "bbbb");
    fixture.write(repository, "two", "bbbb");
    torvi_repositories::testing::shell("touch -d '2030-01-01' " +
                                       torvi_repositories::testing::quoted((repository / "one").string()) + " " +
                                       torvi_repositories::testing::quoted((repository / "two").string()));
    fs::remove(marker);

    auto discovery = discover(repository.string());
    ASSERT_TRUE(discovery);
    ASSERT_EQ(discovery->repositories.size(), 1u);
    EXPECT_TRUE(discovery->repositories[0].dirty);
    EXPECT_TRUE(has_warning(*discovery, sentences::filters_disabled));
    EXPECT_FALSE(fs::exists(marker));

    // The "-c" form cannot reach a driver named "a=b": git would run it.
    torvi_repositories::testing::shell(
        "git -C " + torvi_repositories::testing::quoted(repository.string()) +
        " -c filter.plain.clean= -c filter.a=b.clean= status --porcelain >/dev/null 2>&1");
    EXPECT_TRUE(fs::exists(marker));
}

TEST(DiscoverWarnings, KeepsEachSentenceOnceAndAtMost64) {
    Discovery discovery;
    for (int i = 0; i < 100; ++i) torvi_repositories::warn(discovery, "w" + std::to_string(i % 70));
    EXPECT_EQ(discovery.warnings.size(), 64u);
    EXPECT_EQ(discovery.warnings.front(), "w0");
    EXPECT_EQ(discovery.warnings.back(), "w63");
}

}  // namespace

}  // namespace discovery_test
