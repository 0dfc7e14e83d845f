// The import mapping checks: the issues of a batch's repository mappings against a discovery,
// in their order, and whether a saved import still needs its worktrees.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi/task_imports/mapping.h"

namespace torvi::task_imports {
namespace {

using nlohmann::json;
using torvi_client::imports::ImportRepositoryBinding;

const std::string kWorktree = "6f1c2b9e-4d3a-4b8e-9c71-2a5d8e3f0b14";
const std::string kOther = "0b7c3e2a-8d51-4f36-9a0e-5c1d2b3a4f60";
const std::string kBare = "c4d5e6f7-0819-4a2b-8c3d-4e5f60718293";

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

struct Case {
    std::string name;
    std::vector<std::vector<std::string>> keys;
    std::vector<ImportRepositoryBinding> bindings;
    bool discovered = true;
    // Each issue as {code, repository_key}.
    std::vector<std::pair<std::string, std::string>> issues;
};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(MappingIssues, EachRuleInItsOrderWithTheMissingKeysLastInByteOrder) {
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
            ASSERT_TRUE(issue.repository_key.has_value());
            seen.emplace_back(issue.code, *issue.repository_key);
        }
        EXPECT_EQ(seen, c.issues);
    }
}

TEST(MappingIssues, AnIssueIsWrittenWithItsThreeKeysAndItsMessage) {
    const auto issues = mapping_issues(batch({{"web"}}), {}, nullptr);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(torvi::json::to_text(issues[0]),
              R"({"code":"missing_repository","message":"Choose an exact discovered worktree for )"
              R"(this repository key.","repository_key":"web"})");
    const RepositoryIssue folder{"folder_unavailable", "Gone.", std::nullopt};
    EXPECT_EQ(torvi::json::to_value(folder),
              (json{{"code", "folder_unavailable"}, {"message", "Gone."}}));
}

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
}  // namespace torvi::task_imports
