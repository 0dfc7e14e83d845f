/*
 * Checks how the repository keys of an import batch are mapped to local worktrees, and tells
 * whether a saved import still calls for available worktrees. The mapping check collects the
 * problems instead of stopping at the first, so one binding can add several issues. Problems with
 * bindings come first, in binding order, followed by the keys left without a binding, in byte
 * order.
 */
#include "torvi/task_imports/mapping.h"

#include <array>
#include <set>

#include "torvi/uuid/uuid.h"

namespace torvi::task_imports {

namespace {

RepositoryIssue issue(std::string_view code, std::string_view message, const std::string& key) {
    return RepositoryIssue{std::string(code), std::string(message), key};
}

// Without a discovery no worktree counts as available, so each binding is then reported. The ID is
// matched as exact text.
bool available(const torvi_repositories::Discovery* discovery, const std::string& worktree_id) {
    if (!discovery) return false;
    for (const torvi_repositories::Repository& repository : discovery->repositories)
        if (repository.kind != "bare" && repository.worktree_id == worktree_id) return true;
    return false;
}

}  // namespace

std::vector<RepositoryIssue> mapping_issues(
    const torvi_tasks::ImportRequest& request,
    const std::vector<torvi_client::imports::ImportRepositoryBinding>& bindings,
    const torvi_repositories::Discovery* discovery) {
    // std::string orders by bytes (char_traits compares as unsigned char).
    std::set<std::string> referenced;
    for (const torvi_tasks::ImportTask& task : request.tasks)
        referenced.insert(task.repository_keys.begin(), task.repository_keys.end());
    std::set<std::string> named;
    // Holds parsed bytes rather than text, so two spellings that parse to the same UUID count as
    // one worktree.
    std::set<std::array<std::uint8_t, 16>> seen_worktrees;
    std::vector<RepositoryIssue> issues;
    for (const auto& binding : bindings) {
        const std::string& key = binding.repository_key;
        if (!referenced.contains(key))
            issues.push_back(issue(issue_codes::unexpected_repository,
                                   "Map only repository keys referenced by this batch.", key));
        // A repeated key still goes through the worktree checks below. Binding one key twice to
        // the same worktree gives both duplicate_repository and duplicate_worktree.
        if (!named.insert(key).second)
            issues.push_back(issue(issue_codes::duplicate_repository,
                                   "Each repository key needs exactly one worktree.", key));
        const std::optional<uuid::Uuid> worktree = uuid::parse(binding.worktree_id);
        if (worktree && !seen_worktrees.insert(worktree->bytes).second)
            issues.push_back(issue(issue_codes::duplicate_worktree,
                                   "Use distinct worktrees for independent repository keys.", key));
        // An ID that does not parse skips the duplicate check above and is reported here.
        if (!worktree || !available(discovery, binding.worktree_id))
            issues.push_back(issue(issue_codes::worktree_unavailable,
                                   "Read repositories and map this key to an exact available "
                                   "worktree ID.",
                                   key));
    }
    for (const std::string& key : referenced)
        if (!named.contains(key))
            issues.push_back(issue(issue_codes::missing_repository,
                                   "Choose an exact discovered worktree for this repository key.",
                                   key));
    return issues;
}

// True only for an object whose state is "pending" and whose items are absent or not an array. A
// state that is not a string compares unequal and gives false.
bool requires_available_worktrees(const nlohmann::json& saved) {
    if (!saved.is_object()) return false;
    const auto state = saved.find("state");
    if (state == saved.end() || *state != "pending") return false;
    const auto items = saved.find("items");
    return items == saved.end() || !items->is_array();
}

}  // namespace torvi::task_imports
