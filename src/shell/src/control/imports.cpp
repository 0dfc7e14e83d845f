/*
 * Answers requests to list saved task imports, to run or preview a new one, and to retry a saved
 * one. Each takes the operation lock, and the two that may look at worktrees then take the
 * repository lock, before a coordinator matching the payload's profile is fetched. A new import,
 * or the retry of a pending one, has its mappings checked against the saved repository view and,
 * if that raises no issue, against a fresh scan. Results are JSON objects with the profile beside
 * them; failures are plain sentences.
 */
#include <utility>

#include "blocking_job.h"
#include "torvi/agent_api/identity.h"
#include "torvi/repositories/repository_view.h"
#include "torvi/shell/control.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell::control {

namespace {

using nlohmann::json;
using platform::Task;
using repositories::RepositoryView;
using task_imports::RepositoryIssue;
using Bindings = std::vector<torvi_client::imports::ImportRepositoryBinding>;

std::vector<RepositoryIssue> issues_against(
    const torvi_tasks::ImportRequest& request,
    const std::vector<torvi_client::imports::ImportRepositoryBinding>& bindings,
    const RepositoryView& view) {
    return task_imports::mapping_issues(request, bindings,
                                        view.discovery ? &*view.discovery : nullptr);
}

}  // namespace

// Checks the mappings in two passes, first against the saved view and then, if needed, against
// what scan_saved returns. An error means the check could not be carried out, while a list, even
// an empty one, is its result. The arguments are taken by value because the coroutine still uses
// them after it has been suspended.
platform::Task<RepositoryIssues> import_mapping_issues(
    std::filesystem::path private_directory,
    std::vector<torvi_client::imports::ImportRepositoryBinding> bindings,
    torvi_tasks::ImportRequest request) {
    // The directory is copied here because the rescan below needs it again and is the one to move
    // it.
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
    // Two layers of result: the outer one belongs to the job, the inner one to the scan it ran. An
    // outer failure ends the check, while an inner one becomes a folder_unavailable issue, so a
    // dry run can still show it.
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

namespace {

// After the locks: a connection whose identity is the payload's. The executor has already
// refused the operation while shutting down.
Task<Guarded> import_guard(DesktopState& state, const ProfileIdentity& profile) {
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return coordinator;
    const torvi_client::SharedView view = coordinator->view();
    if (auto valid = agent_api::validate_profile(*view, profile); !valid)
        co_return std::unexpected(std::string(valid.error()));
    co_return coordinator;
}

Outcome client_answer(std::expected<json, torvi_client::ClientError> answer) {
    if (!answer) return std::unexpected(answer.error().sentence());
    return std::move(*answer);
}

// The coordinator's result with the members the agent reads beside it.
Outcome with_members(Outcome result, const ProfileIdentity& profile,
                     std::optional<bool> dry_run, const std::vector<RepositoryIssue>& issues) {
    if (!result) return result;
    // Indexing a JSON array or number by key would throw, so a result that is not an object
    // becomes an error first.
    if (!result->is_object()) return std::unexpected(std::string(sentences::not_encoded));
    Outcome written_profile = value(profile);
    if (!written_profile) return written_profile;
    Outcome written_issues = value(issues);
    if (!written_issues) return written_issues;
    (*result)["profile"] = std::move(*written_profile);
    // A retry passes no value, and its answer then has no dry_run key at all, rather than a null
    // one.
    if (dry_run) (*result)["dry_run"] = *dry_run;
    (*result)["repository_issues"] = std::move(*written_issues);
    return result;
}

// A dry run that cannot go ahead: the issues and no items.
Outcome not_ready(const ProfileIdentity& profile, const std::vector<RepositoryIssue>& issues) {
    return with_members(json{{"ready", false}, {"items", json::array()}}, profile, true, issues);
}

Bindings bindings_of(const std::vector<agent::RepositoryBinding>& given) {
    Bindings bindings;
    bindings.reserve(given.size());
    for (const agent::RepositoryBinding& binding : given)
        bindings.push_back({binding.repository_key, binding.worktree_id});
    return bindings;
}

}  // namespace

Task<Outcome> saved_imports(DesktopState& state, ProfileIdentity profile, Withdrawal withdrawal) {
    HeldLock held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    Guarded coordinator = co_await import_guard(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    Outcome imports = client_answer(coordinator->task_imports());
    if (!imports) co_return imports;
    Outcome written_profile = value(profile);
    if (!written_profile) co_return written_profile;
    co_return json{{"profile", std::move(*written_profile)}, {"imports", std::move(*imports)}};
}

// Mapping issues end both kinds of run before the coordinator acts, but differently: a dry run
// answers successfully with ready false and the issues, a real one fails with a single sentence.
Task<Outcome> import_tasks(DesktopState& state, agent::ImportTasks payload,
                           Withdrawal withdrawal) {
    // Operation lock first, repository lock second, the same order as in retry_import; two
    // requests taking them in opposite orders could each wait for the other. The withdrawal is
    // copied for the first wait and moved into the second.
    HeldLock operation = co_await take(state.operation_lock, withdrawal);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    HeldLock repository = co_await take(state.repository_lock, std::move(withdrawal));
    if (!repository) co_return std::unexpected(std::move(repository.error()));
    Guarded coordinator = co_await import_guard(state, payload.profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    if (auto valid = payload.request.validate(); !valid)
        co_return std::unexpected(std::string(valid.error()));
    Bindings bindings = bindings_of(payload.repository_bindings);
    RepositoryIssues issues =
        co_await import_mapping_issues(state.private_directory, bindings, payload.request);
    if (!issues) co_return std::unexpected(std::move(issues.error()));
    if (!issues->empty()) {
        if (payload.dry_run) co_return not_ready(payload.profile, *issues);
        co_return std::unexpected(std::string(sentences::mappings_incomplete));
    }
    Outcome result;
    if (payload.dry_run) {
        // In a dry run, a mapping the coordinator rejects is shown as a single
        // saved_mapping_conflict issue with no items. The bindings go no further than this check,
        // as preview_import takes the request alone.
        if (auto stored = coordinator->validate_import_mapping(payload.request, bindings); !stored)
            co_return not_ready(
                payload.profile,
                {{std::string(task_imports::issue_codes::saved_mapping_conflict),
                  stored.error().sentence(), std::nullopt}});
        result = client_answer(co_await coordinator->preview_import(std::move(payload.request)));
    } else {
        result = client_answer(
            co_await coordinator->import_tasks(std::move(payload.request), std::move(bindings)));
    }
    // The issue list is empty by now, since a non-empty one has returned above.
    co_return with_members(std::move(result), payload.profile, payload.dry_run, {});
}

// Looks the import up by id in the coordinator's list and, if it is still pending, checks its
// stored mappings again before retrying. In other states the check is skipped and the issue list
// stays empty.
Task<Outcome> retry_import(DesktopState& state, ProfileIdentity profile, std::string import_id,
                           Withdrawal withdrawal) {
    HeldLock operation = co_await take(state.operation_lock, withdrawal);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    HeldLock repository = co_await take(state.repository_lock, std::move(withdrawal));
    if (!repository) co_return std::unexpected(std::move(repository.error()));
    Guarded coordinator = co_await import_guard(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    Outcome imports = client_answer(coordinator->task_imports());
    if (!imports) co_return imports;
    // Points into imports, which therefore has to stay unchanged until the last use of saved.
    const json* saved = nullptr;
    if (imports->is_array())
        for (const json& entry : *imports) {
            // Entries without a string import_id are passed over, and the first match wins.
            const auto id = entry.find("import_id");
            if (id != entry.end() && id->is_string() &&
                id->get_ref<const std::string&>() == import_id) {
                saved = &entry;
                break;
            }
        }
    if (!saved) co_return std::unexpected(std::string(sentences::import_unavailable));

    std::vector<RepositoryIssue> issues;
    // The matched entry had a key, so it is an object and value() can be used on it. A missing
    // state comes back as null, which is not a string and so counts as not pending.
    const json saved_state = saved->value("state", json());
    if (saved_state.is_string() &&
        saved_state.get_ref<const std::string&>() == torvi_client::imports::state::pending) {
        auto request = torvi::json::read_value<torvi_tasks::ImportRequest>(
            saved->value("request", json()));
        if (!request) co_return std::unexpected(std::string(sentences::saved_import_unreadable));
        auto bindings = torvi::json::read_value<Bindings>(saved->value("bindings", json()));
        if (!bindings)
            co_return std::unexpected(std::string(sentences::saved_bindings_unreadable));
        // Unlike in import_tasks, a check that could not be carried out does not end the request
        // by itself; it is turned into an issue and weighed below.
        RepositoryIssues found = co_await import_mapping_issues(
            state.private_directory, std::move(*bindings), std::move(*request));
        if (found)
            issues = std::move(*found);
        else
            issues.push_back({std::string(task_imports::issue_codes::folder_unavailable),
                              std::move(found.error()), std::nullopt});
        // Issues stop the retry just when the saved import requires its worktrees. Otherwise it
        // goes ahead and the issues are reported in its answer.
        if (task_imports::requires_available_worktrees(*saved) && !issues.empty())
            co_return std::unexpected(std::string(sentences::import_worktrees_unavailable));
    }
    Outcome result = client_answer(co_await coordinator->retry_import(std::move(import_id)));
    co_return with_members(std::move(result), profile, std::nullopt, issues);
}

}  // namespace torvi::shell::control
