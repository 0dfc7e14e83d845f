/*
 * Checks the parts of an agent connection request and turns them into the forms used further on.
 * Provider words become a fixed pair of names, and worktree ids become folder paths looked up in
 * the saved discovery. Each failure carries one sentence, and the first problem found decides
 * which.
 */
#include "torvi/agent_connections/requests.h"

#include <algorithm>

#include "torvi/app/sentences.h"
#include "torvi/text/rules.h"

namespace torvi::agent_connections {
namespace {

constexpr std::size_t kMaxResumeIdBytes = 512;
constexpr std::size_t kMaxWorktrees = 32;

using torvi::text::free_of_controls;

}  // namespace

std::expected<ProviderWords, Failure> providers(std::string_view word,
                                                const std::optional<std::string>& resume_id) {
    // An absent resume id is fine, but an empty one is refused. The limit counts bytes, not
    // characters.
    if (resume_id && (resume_id->empty() || resume_id->size() > kMaxResumeIdBytes ||
                      !free_of_controls(*resume_id)))
        return std::unexpected(Failure{sentences::resume_id_invalid});
    if (word == "claude_code" || word == "claude") return ProviderWords{"claude_code", "claude"};
    if (word == "codex") return ProviderWords{"codex", "codex"};
    return std::unexpected(Failure{sentences::agent_provider});
}

std::expected<std::vector<torvi_connectors::WorktreeContext>, Failure> selected_worktrees(
    const repositories::RepositoryView& saved, const std::vector<std::string>& worktree_ids) {
    bool distinct = true;
    // Each id is searched for among those after it. With a, b, a the first pass finds the second a
    // and the loop ends; for the last id the searched range is empty.
    for (std::size_t i = 0; i < worktree_ids.size() && distinct; ++i)
        distinct = std::find(worktree_ids.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             worktree_ids.end(), worktree_ids[i]) == worktree_ids.end();
    if (worktree_ids.empty() || worktree_ids.size() > kMaxWorktrees || !distinct)
        return std::unexpected(Failure{sentences::worktree_count});
    if (!saved.discovery) return std::unexpected(Failure{sentences::no_project_folder});

    std::vector<torvi_connectors::WorktreeContext> selected;
    for (const auto& id : worktree_ids) {
        const auto& found = saved.discovery->repositories;
        auto entry = std::find_if(found.begin(), found.end(), [&](const auto& repository) {
            // A bare repository has no working files, so its id counts as gone.
            return repository.worktree_id == id && repository.kind != "bare";
        });
        if (entry == found.end()) return std::unexpected(Failure{sentences::worktree_gone});
        // Results follow the order of the requested ids, not the order of discovery.
        selected.push_back({id, entry->path});
    }
    return selected;
}

}  // namespace torvi::agent_connections
