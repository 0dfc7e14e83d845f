#pragma once
// The checks of what a request to prepare an agent connection names: the
// provider word with the conversation to resume, and the worktrees, resolved
// against the saved discovery. Pure functions: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi/app/failure.h"
#include "torvi/repositories/repository_view.h"
#include "torvi_connectors/records.h"

namespace torvi::agent_connections {

struct ProviderWords {
    std::string_view connector;  // the `provider` of a connection: "claude_code" or "codex"
    std::string_view launch;     // the launch files' word: "claude" or "codex"

    bool operator==(const ProviderWords&) const = default;
};

// "claude_code" and "claude" give ("claude_code", "claude"), "codex" gives
// ("codex", "codex"). A given resume id is checked first: 1 to 512 bytes of
// UTF-8 without a control character. The connector checks its own, tighter
// limit when the connection is prepared.
std::expected<ProviderWords, Failure> providers(std::string_view word,
                                                const std::optional<std::string>& resume_id);

// One worktree per id, in the order given, with the path of the first
// discovered entry of that worktree id that is not a bare repository.
std::expected<std::vector<torvi_connectors::WorktreeContext>, Failure> selected_worktrees(
    const repositories::RepositoryView& saved, const std::vector<std::string>& worktree_ids);

}  // namespace torvi::agent_connections
