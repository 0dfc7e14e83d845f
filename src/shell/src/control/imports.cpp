#include <utility>

#include "blocking_job.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/control.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell::control {

namespace {

using repositories::RepositoryView;
using task_imports::RepositoryIssue;

std::vector<RepositoryIssue> issues_against(
    const torvi_tasks::ImportRequest& request,
    const std::vector<torvi_client::imports::ImportRepositoryBinding>& bindings,
    const RepositoryView& view) {
    return task_imports::mapping_issues(request, bindings,
                                        view.discovery ? &*view.discovery : nullptr);
}

}  // namespace

platform::Task<RepositoryIssues> import_mapping_issues(
    std::filesystem::path private_directory,
    std::vector<torvi_client::imports::ImportRepositoryBinding> bindings,
    torvi_tasks::ImportRequest request) {
    std::move_only_function<Job<RepositoryView>()> load =
        [directory = private_directory]() -> Job<RepositoryView> {
        return repositories::load(directory);
    };
    Job<RepositoryView> saved =
        co_await in_job<RepositoryView>(std::move(load), sentences::repositories_not_loaded);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    std::vector<RepositoryIssue> issues = issues_against(request, bindings, *saved);
    // With no worktree mapped there is nothing on disk to check again.
    if (!issues.empty() || bindings.empty()) co_return issues;

    std::move_only_function<std::expected<RepositoryView, std::string>()> rescan =
        [directory = std::move(private_directory)]() {
            return repositories::scan_saved(directory);
        };
    std::expected<std::expected<RepositoryView, std::string>, std::string> rescanned =
        co_await platform::run_blocking<std::expected<RepositoryView, std::string>>(
            std::move(rescan), std::string(sentences::folder_not_checked));
    if (!rescanned) co_return std::unexpected(std::move(rescanned.error()));
    if (!*rescanned)
        co_return std::vector<RepositoryIssue>{
            {std::string(task_imports::issue_codes::folder_unavailable), rescanned->error(),
             std::nullopt}};
    co_return issues_against(request, bindings, **rescanned);
}

}  // namespace torvi::shell::control
