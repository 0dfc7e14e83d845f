// The import mapping checks: the issues of a batch's repository mappings against a discovery,
// in their order, whether a saved import still needs its worktrees, and the shell's check
// against the saved discovery and a rescan of real repositories.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/platform/runtime.h"
#include "torvi/repositories/scan_and_save.h"
#include "torvi/shell/control.h"
#include "torvi/task_imports/mapping.h"
#include "torvi/testing/git_fixture.h"
#include "torvi/testing/temp_directory.h"

namespace torvi::task_imports::task_imports_test {
namespace {

using nlohmann::json;
using torvi_client::imports::ImportRepositoryBinding;

// The three ids that discovery() lists, one for each kind of repository. A mapping to an id
// outside these three counts as undiscovered in the table below.
const std::string kWorktree = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
const std::string kOther = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
const std::string kBare = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";

// Makes one task for each inner list, so {{}} is a batch with a single task that needs no
// repository, while {} would be a batch without tasks.
torvi_tasks::ImportRequest batch(std::vector<std::vector<std::string>> keys) {
    torvi_tasks::ImportRequest request;
    request.source_namespace = "tracker";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        torvi_tasks::ImportTask task;
        task.source_key = "T-" + std::to_string(i);
        task.title = "Task";
        task.repository_keys = keys[i];
        request.tasks.push_back(std::move(task));
    }
    return request;
}

// The ids are stored in lower case. The table below accepts the "repository" and "worktree" kinds
// as mapping targets and reports the "bare" one as unavailable.
torvi_repositories::Discovery discovery() {
    torvi_repositories::Discovery found;
    found.root = "/p";
    for (const auto& [id, kind] : std::vector<std::pair<std::string, std::string>>{
             {kWorktree, "repository"}, {kOther, "worktree"}, {kBare, "bare"}}) {
        torvi_repositories::Repository repository;
        repository.worktree_id = id;
        repository.kind = kind;
        found.repositories.push_back(std::move(repository));
    }
    return found;
}

const char* const unexpected = "unexpected_repository";
const char* const duplicate_key = "duplicate_repository";
const char* const duplicate_worktree = "duplicate_worktree";
const char* const unavailable = "worktree_unavailable";
const char* const missing = "missing_repository";

// With `discovered` false the check gets a null pointer, which stands for no saved discovery at
// all rather than one that lists nothing.
struct Case {
    std::string name;
    std::vector<std::vector<std::string>> keys;
    std::vector<ImportRepositoryBinding> bindings;
    bool discovered = true;
    // Each issue as {code, repository_key}.
    std::vector<std::pair<std::string, std::string>> issues;
};

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF. Digits and hyphens come back unchanged.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Issues come mapping by mapping: unexpected, duplicate key, duplicate worktree, unavailable. In
// the last case the first "docs" mapping is only unexpected, since its worktree exists. The second
// repeats the key, and its braces still name the same UUID, so it is a duplicate too, yet that
// spelling is not the discovered one, so it is also unavailable. "web" follows as missing.
TEST(MappingIssues, EachRuleInItsOrderWithTheMissingKeysLastInByteOrder) {
    // Byte order puts "B" (0x42) before "a" (0x61), and a key that two tasks need is reported
    // once. Worktrees are compared as UUIDs for duplicates but by exact text for availability, so
    // the upper-case id yields both issues. Two mappings to "w" yield no duplicate, because "w" is
    // not a UUID.
    const std::vector<Case> cases = {
        {"no keys, no mappings", {{}}, {}, true, {}},
        {"every key mapped exactly",
         {{"web", "api"}},
         {{"api", kWorktree}, {"web", kOther}},
         true,
         {}},
        {"missing keys sorted by bytes",
         {{"b", "a"}, {"a"}, {"B"}},
         {},
         true,
         {{missing, "B"}, {missing, "a"}, {missing, "b"}}},
        {"a key of no task",
         {{"web"}},
         {{"web", kWorktree}, {"docs", kOther}},
         true,
         {{unexpected, "docs"}}},
        {"the same key twice to one worktree",
         {{"web"}},
         {{"web", kWorktree}, {"web", kWorktree}},
         true,
         {{duplicate_key, "web"}, {duplicate_worktree, "web"}}},
        {"one worktree in two letter cases",
         {{"web", "api"}},
         {{"web", kWorktree}, {"api", upper(kWorktree)}},
         true,
         {{duplicate_worktree, "api"}, {unavailable, "api"}}},
        {"a worktree that is not a UUID",
         {{"web", "api"}},
         {{"web", "w"}, {"api", "w"}},
         true,
         {{unavailable, "web"}, {unavailable, "api"}}},
        {"a bare repository", {{"web"}}, {{"web", kBare}}, true, {{unavailable, "web"}}},
        {"an undiscovered worktree",
         {{"web"}},
         {{"web", "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d"}},
         true,
         {{unavailable, "web"}}},
        {"no discovery",
         {{"web", "api"}},
         {{"web", kWorktree}},
         false,
         {{unavailable, "web"}, {missing, "api"}}},
        {"all four for one mapping",
         {{"web"}},
         {{"docs", kWorktree}, {"docs", "{" + kWorktree + "}"}},
         true,
         {{unexpected, "docs"},
          {unexpected, "docs"},
          {duplicate_key, "docs"},
          {duplicate_worktree, "docs"},
          {unavailable, "docs"},
          {missing, "web"}}},
    };
    const torvi_repositories::Discovery found = discovery();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<RepositoryIssue> issues =
            mapping_issues(batch(c.keys), c.bindings, c.discovered ? &found : nullptr);
        std::vector<std::pair<std::string, std::string>> seen;
        for (const RepositoryIssue& issue : issues) {
            // The key is optional in the type, so it is checked before it is dereferenced. Each
            // issue in this table concerns a key.
            ASSERT_TRUE(issue.repository_key.has_value());
            seen.emplace_back(issue.code, *issue.repository_key);
        }
        // Comparing whole vectors checks the order and the number of issues as well as their
        // codes.
        EXPECT_EQ(seen, c.issues);
    }
}

TEST(MappingIssues, AnIssueIsWrittenWithItsThreeKeysAndItsMessage) {
    const auto issues = mapping_issues(batch({{"web"}}), {}, nullptr);
    ASSERT_EQ(issues.size(), 1u);
    // The written text is compared, not parsed JSON, so the order of the members and the spacing
    // count as well.
    EXPECT_EQ(torvi::json::to_text(issues[0]),
              R"({"code":"missing_repository","message":"Choose an exact discovered worktree for )"
              R"(this repository key.","repository_key":"web"})");
    // An issue without a key must leave the member out. A null "repository_key" would make the two
    // objects differ.
    const RepositoryIssue folder{"folder_unavailable", "Gone.", std::nullopt};
    EXPECT_EQ(torvi::json::to_value(folder),
              (json{{"code", "folder_unavailable"}, {"message", "Gone."}}));
}

// The answer is true only for an object whose state is "pending" and whose items are not an array.
// An empty array already counts as having the items, while an absent, null or object value does
// not.
TEST(RequiresAvailableWorktrees, OnlyAPendingImportWithoutItsItems) {
    const std::vector<std::pair<json, bool>> cases = {
        {{{"state", "confirmed"}}, false},
        {{{"state", "failed"}, {"items", nullptr}}, false},
        {{{"state", "pending"}, {"items", json::array()}}, false},
        {{{"state", "pending"}, {"items", json::array({{{"task_id", "t"}}})}}, false},
        {{{"state", "pending"}}, true},
        {{{"state", "pending"}, {"items", nullptr}}, true},
        {{{"state", "pending"}, {"items", json::object()}}, true},
        {json::array(), false},
    };
    for (const auto& [saved, expected] : cases)
        EXPECT_EQ(requires_available_worktrees(saved), expected) << saved.dump();
}

}  // namespace
}  // namespace torvi::task_imports::task_imports_test

namespace torvi::shell::control::task_imports_test {
namespace {

using task_imports::RepositoryIssue;
using torvi_client::imports::ImportRepositoryBinding;

// The check on real repositories: a project folder with one repository, scanned and saved.
class ImportMappingCheck : public ::testing::Test {
  protected:
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed scan is recorded with ADD_FAILURE and `worktree` stays empty.
    ImportMappingCheck() {
        git.repository("project/web");
        auto saved = runtime.block_on(repositories::scan_and_save_async(data.path(), project()));
        if (!saved || !saved->discovery || saved->discovery->repositories.empty()) {
            ADD_FAILURE() << "the project folder was not discovered";
            return;
        }
        worktree = saved->discovery->repositories.front().worktree_id;
    }

    std::filesystem::path project() const { return git.root() / "project"; }

    // Runs the check to its end on the calling thread. By default the batch has one task that
    // needs "web". Source keys take the number of tasks already added, so they run T-0, T-1 and so
    // on.
    RepositoryIssues check(std::vector<ImportRepositoryBinding> bindings,
                           std::vector<std::vector<std::string>> keys = {{"web"}}) {
        torvi_tasks::ImportRequest request;
        request.source_namespace = "tracker";
        for (const auto& task_keys : keys) {
            torvi_tasks::ImportTask task;
            task.source_key = "T-" + std::to_string(request.tasks.size());
            task.title = "Task";
            task.repository_keys = task_keys;
            request.tasks.push_back(std::move(task));
        }
        return runtime.block_on(
            import_mapping_issues(data.path(), std::move(bindings), std::move(request)));
    }

    // One thread of each kind is enough, because the tests wait for one task at a time. The
    // runtime, the repositories and the data folder must be built before the constructor's body,
    // which uses all three.
    platform::Runtime runtime{{.threads = 1, .blocking_threads = 1}};
    torvi::testing::GitFixture git;
    torvi::testing::TempDirectory data;
    std::string worktree;
};

TEST_F(ImportMappingCheck, TheSavedDiscoveryFirstThenTheFolderAgain) {
    // Stops here if the constructor's scan failed, as the mappings below would otherwise carry an
    // empty id.
    ASSERT_FALSE(worktree.empty());
    // The expected value holds an empty list, so this demands a check that succeeded and found
    // nothing. An error would not compare equal.
    EXPECT_EQ(check({{"web", worktree}}), RepositoryIssues(std::vector<RepositoryIssue>{}));
    // Not discovered: the issue, without a rescan.
    const RepositoryIssues undiscovered = check({{"web", "9b2e4c6a-1d3f-4a5b-8c7d-0e1f2a3b4c5d"}});
    ASSERT_TRUE(undiscovered.has_value());
    ASSERT_EQ(undiscovered->size(), 1u);
    EXPECT_EQ((*undiscovered)[0].code, "worktree_unavailable");

    // The recorded folder is gone: the saved discovery still matches, the rescan does not.
    std::filesystem::remove_all(project());
    // The mapping is the one that passed above, so the different answer comes from the removed
    // folder alone.
    const RepositoryIssues gone = check({{"web", worktree}});
    ASSERT_TRUE(gone.has_value());
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_EQ((*gone)[0].code, "folder_unavailable");
    EXPECT_FALSE((*gone)[0].message.empty());
    // The issue is about the scanned folder and not about one mapping, so it names no key.
    EXPECT_FALSE((*gone)[0].repository_key.has_value());
    // A batch that maps no worktree has nothing to check on disk.
    EXPECT_EQ(check({}, {{}}), RepositoryIssues(std::vector<RepositoryIssue>{}));
}

TEST_F(ImportMappingCheck, AnUnreadableSavedDiscoveryIsTheChecksFailure) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the check reads it. It replaces the discovery that the constructor saved.
    std::ofstream(data.path() / "repositories.json") << "{not json";
    const RepositoryIssues unreadable = check({{"web", worktree}});
    // The failure arrives as the result's error, not as an issue in the list, so a caller can tell
    // a check that could not run from a mapping that must change.
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_FALSE(unreadable.error().empty());
}

}  // namespace
}  // namespace torvi::shell::control::task_imports_test
