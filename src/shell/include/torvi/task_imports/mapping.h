#pragma once
// The checks of an import batch's repository mappings: every repository key that the batch's
// tasks reference mapped exactly once, to an exact worktree of the discovery, no worktree used
// for two keys; and whether a saved import still depends on its worktrees. Pure functions: any
// thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_client/imports/import_repository_binding.h"
#include "torvi_repositories/repository.h"
#include "torvi_tasks/import_request.h"

namespace torvi::task_imports {

// Why a mapping cannot be used. The shell's own folder and saved-mapping issues name no key.
struct RepositoryIssue {
    std::string code;
    std::string message;
    std::optional<std::string> repository_key;

    bool operator==(const RepositoryIssue&) const = default;
    static constexpr auto json_fields() {
        return json::fields(
            json::field("code", &RepositoryIssue::code),
            json::field("message", &RepositoryIssue::message),
            json::omittable_field("repository_key", &RepositoryIssue::repository_key));
    }
};

namespace issue_codes {
inline constexpr std::string_view unexpected_repository = "unexpected_repository";
inline constexpr std::string_view duplicate_repository = "duplicate_repository";
inline constexpr std::string_view duplicate_worktree = "duplicate_worktree";
inline constexpr std::string_view worktree_unavailable = "worktree_unavailable";
inline constexpr std::string_view missing_repository = "missing_repository";
inline constexpr std::string_view folder_unavailable = "folder_unavailable";
inline constexpr std::string_view saved_mapping_conflict = "saved_mapping_conflict";
}  // namespace issue_codes

// Per mapping in order, up to four issues (unexpected key, key named again, worktree already
// used as a UUID value, worktree not an exact non-bare discovered one); then every referenced
// key that no mapping names, in byte order. No discovery: no worktree is available.
std::vector<RepositoryIssue> mapping_issues(
    const torvi_tasks::ImportRequest& request,
    const std::vector<torvi_client::imports::ImportRepositoryBinding>& bindings,
    const torvi_repositories::Discovery* discovery);

// True when the saved import is "pending" without its receipt's `items` array.
bool requires_available_worktrees(const nlohmann::json& saved);

}  // namespace torvi::task_imports

// Compiled once, in src/shell/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::task_imports::RepositoryIssue);
