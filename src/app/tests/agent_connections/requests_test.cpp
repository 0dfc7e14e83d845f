// The provider words with the resume id, and worktrees resolved against the
// saved discovery.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvi/agent_connections/requests.h"
#include "torvi/app/sentences.h"

namespace torvi::agent_connections::requests_test {
namespace {

using torvi_connectors::WorktreeContext;

// A case with words expects success and exactly that pair. A case without words expects the
// refusal in sentence.
TEST(AgentProviders, MapTheRequestWordAfterCheckingTheResumeId) {
    struct Case {
        const char* word;
        std::optional<std::string> resume_id;
        std::optional<ProviderWords> words;
        std::string_view sentence;
    };
    const ProviderWords claude{"claude_code", "claude"};
    const ProviderWords codex{"codex", "codex"};
    // Words match exactly, so "Codex" and "claude-code" fail, while "claude_code" and "claude"
    // give the same pair. A resume id may have 1 to 512 bytes without control characters and must
    // be valid UTF-8. The last case breaks both rules and shows which one is reported.
    const Case cases[] = {
        {"claude_code", {}, claude, {}},
        {"claude", {}, claude, {}},
        {"codex", std::string(512, 'x'), codex, {}},
        {"codex", " ", codex, {}},  // blank passes here; the connector refuses it
        {"Codex", {}, {}, sentences::agent_provider},
        {"claude-code", {}, {}, sentences::agent_provider},
        {"", {}, {}, sentences::agent_provider},
        {"codex", std::string(513, 'x'), {}, sentences::resume_id_invalid},
        {"codex", "", {}, sentences::resume_id_invalid},
        {"codex", "a\tb", {}, sentences::resume_id_invalid},
        {"codex", "a\xc2\x85", {}, sentences::resume_id_invalid},  // U+0085, a C1 control
        {"codex", "\xff", {}, sentences::resume_id_invalid},
        // The resume id is looked at before the word.
        {"Codex", "", {}, sentences::resume_id_invalid},
    };
    for (const auto& c : cases) {
        // Only the first 20 bytes of the resume id go into the trace, which keeps the 512 and 513
        // byte cases readable.
        SCOPED_TRACE(std::string(c.word) + " / " + c.resume_id.value_or("(none)").substr(0, 20));
        auto words = providers(c.word, c.resume_id);
        if (c.words) {
            ASSERT_TRUE(words) << words.error().sentence;
            EXPECT_EQ(*words, *c.words);
        } else {
            ASSERT_FALSE(words);
            EXPECT_EQ(words.error().sentence, c.sentence);
        }
    }
}

// Only the worktree id, path and kind matter to these tests. The repository id is derived from the
// worktree id, so entries that share one share the other.
torvi_repositories::Repository entry(const std::string& worktree_id, const std::string& path,
                                     const std::string& kind) {
    torvi_repositories::Repository repository;
    repository.repository_id = "r-" + worktree_id;
    repository.worktree_id = worktree_id;
    repository.path = path;
    repository.name = path;
    repository.kind = kind;
    return repository;
}

TEST(SelectedWorktrees, ResolveEachIdToItsFirstEntryThatIsNotBare) {
    repositories::RepositoryView saved;
    saved.discovery = torvi_repositories::Discovery{};
    saved.discovery->root = "/p";
    // "a" occurs three times: its bare entry is passed over, "/p/a" is taken, and "/p/a-again"
    // comes too late. "c" has a bare entry only and so cannot be resolved.
    saved.discovery->repositories = {entry("a", "/p/a-bare", "bare"), entry("a", "/p/a", "worktree"),
                                     entry("a", "/p/a-again", "repository"),
                                     entry("b", "/p/b", "submodule"), entry("c", "/p/c", "bare")};
    auto chosen = selected_worktrees(saved, {"b", "a"});
    ASSERT_TRUE(chosen) << chosen.error().sentence;
    // The result follows the order of the request, b before a, and not the order of the discovery.
    EXPECT_EQ(*chosen, (std::vector<WorktreeContext>{{"b", "/p/b"}, {"a", "/p/a"}}));

    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("id" + std::to_string(i));
    // Drops the last of the 33 ids, which leaves exactly the largest count allowed.
    const std::vector<std::string> thirty_two(many.begin(), many.end() - 1);
    struct Case {
        const char* name;
        const repositories::RepositoryView* saved;
        std::vector<std::string> ids;
        std::string_view sentence;
    };
    // Holds no discovery at all, which differs from a discovery in which the id is not found.
    const repositories::RepositoryView nothing_saved;
    // The cases fix the order of the checks: first the count and repeated ids, then whether a
    // discovery exists, then each id. The 32 unknown ids get as far as worktree_gone, which shows
    // that 32 passes the count check. One id that cannot be resolved refuses the request, even
    // when "a" beside it is fine.
    const Case cases[] = {
        {"no id", &saved, {}, sentences::worktree_count},
        {"33 ids", &saved, many, sentences::worktree_count},
        {"a repeated id", &saved, {"a", "b", "a"}, sentences::worktree_count},
        {"a count error before the discovery", &nothing_saved, {}, sentences::worktree_count},
        {"no discovery", &nothing_saved, {"a"}, sentences::no_project_folder},
        {"a bare repository only", &saved, {"a", "c"}, sentences::worktree_gone},
        {"an unknown id", &saved, {"z"}, sentences::worktree_gone},
        {"32 ids, the first unknown", &saved, thirty_two, sentences::worktree_gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = selected_worktrees(*c.saved, c.ids);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().sentence, c.sentence);
    }
}

}  // namespace
}  // namespace torvi::agent_connections::requests_test
