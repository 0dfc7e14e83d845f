#include "torvi_repositories/repository.h"

#include <string>

#include <gtest/gtest.h>

#include "torvi/json/record.h"

namespace repository_json_test {

namespace {

namespace json = torvi::json;
using torvi_repositories::Discovery;
using torvi_repositories::Remote;
using torvi_repositories::Repository;

Discovery sample() {
    return Discovery{
        .root = "/home/u/projects",
        .repositories = {Repository{.repository_id = "8e1e6b60-7994-8a44-a043-ececdcaa8214",
                                    .worktree_id = "fe1455d9-32de-8061-98f9-a6292a3f2480",
                                    .name = "project",
                                    .path = "/home/u/projects/project",
                                    .kind = "repository",
                                    .branch = "main",
                                    .head = std::string(40, 'a'),
                                    .last_activity_at = -5,
                                    .last_activity_kind = "commit",
                                    .dirty = true,
                                    .remotes = {Remote{.name = "origin", .url = "github.com:o/r"}},
                                    .parent_worktree_id = std::nullopt},
                         Repository{.repository_id = "r",
                                    .worktree_id = "w",
                                    .name = "bare.git",
                                    .path = "/home/u/projects/bare.git",
                                    .kind = "bare",
                                    .branch = std::nullopt,
                                    .head = std::nullopt,
                                    .last_activity_at = std::nullopt,
                                    .last_activity_kind = std::nullopt,
                                    .dirty = false,
                                    .remotes = {},
                                    .parent_worktree_id = std::nullopt}},
        .warnings = {"A folder could not be read; other results were retained."},
        .truncated = false,
    };
}

TEST(RepositoryJson, WritesEveryFieldInOrder) {
    const std::string expected =
        R"({"root":"/home/u/projects","repositories":[{"repository_id":"8e1e6b60-7994-8a44-a043-ececdcaa8214",)"
        R"("worktree_id":"fe1455d9-32de-8061-98f9-a6292a3f2480","name":"project","path":"/home/u/projects/project",)"
        R"("kind":"repository","branch":"main","head":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
        R"("last_activity_at":-5,"last_activity_kind":"commit","dirty":true,)"
        R"("remotes":[{"name":"origin","url":"github.com:o/r"}],"parent_worktree_id":null},)"
        R"({"repository_id":"r","worktree_id":"w","name":"bare.git","path":"/home/u/projects/bare.git",)"
        R"("kind":"bare","branch":null,"head":null,"last_activity_at":null,"last_activity_kind":null,)"
        R"("dirty":false,"remotes":[],"parent_worktree_id":null}],)"
        R"("warnings":["A folder could not be read; other results were retained."],"truncated":false})";
    EXPECT_EQ(json::to_text(sample()), expected);
    EXPECT_EQ(json::read_text<Discovery>(expected), sample());
}

TEST(RepositoryJson, ReadsLenientlyButRequiresTheCoreKeys) {
    const std::string base =
        R"("repository_id":"r","worktree_id":"w","name":"n","path":"/p","kind":"repository","remotes":[])";
    struct Case {
        std::string text;
        std::optional<json::ReadFailure> failure;
    };
    const Case cases[] = {
        {"{" + base + R"(,"dirty":false,"extra":{"x":1}})", std::nullopt},
        {"{" + base + R"(,"dirty":false,"branch":null})", std::nullopt},
        {"{" + base + "}", json::ReadFailure::missing_field},
        {"{" + base + R"(,"dirty":false,"dirty":true})", json::ReadFailure::duplicate_field},
        {"{" + base + R"(,"dirty":"yes"})", json::ReadFailure::invalid_type},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = json::read_text<Repository>(c.text);
        ASSERT_EQ(read.has_value(), !c.failure.has_value());
        if (read) {
            EXPECT_FALSE(read->branch);
            EXPECT_FALSE(read->head);
        } else {
            EXPECT_EQ(read.error().failure, *c.failure);
        }
    }
    EXPECT_FALSE(json::read_text<Discovery>(R"({"root":"/","repositories":[],"warnings":[]})"));
    EXPECT_FALSE(json::read_text<Remote>(R"({"name":"origin"})"));
}

}  // namespace

}  // namespace repository_json_test
