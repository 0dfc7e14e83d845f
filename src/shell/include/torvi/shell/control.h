#pragma once
// The desktop's side of the agent local API: the control server's handler reads each request as
// one agent operation, and the executor checks it and runs it against the desktop state. Most
// operations go to the feature functions that the interface's commands use too; "status",
// "tasks", "connections", "open_folder" and the three import operations are built here.
//
// Every operation runs as its own task, which the handler awaits. When the server's deadline
// drops the handler, the operation is withdrawn: still waiting for a lock, it gives up there and
// never starts; holding its locks, it runs to its end under them, so its blocking work never
// overlaps a later operation's. The executor itself takes no lock.
//
// The dispatch is one table of rows, one per operation, each calling its route (`Routes`): the
// desktop state and the payload's fields go in, a JSON value or a failure text comes out. Tests
// pass recording routes.
// Tasks of the asynchronous runtime.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/agent_api/preparation.h"
#include "torvi/agent_sessions/discovery.h"
#include "torvi/control/records.h"
#include "torvi/control/server.h"
#include "torvi/json/record.h"
#include "torvi/platform/async.h"
#include "torvi/shell/agent_connections.h"
#include "torvi/shell/app.h"
#include "torvi/shell/attachments.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/releases.h"
#include "torvi/shell/repositories.h"
#include "torvi/shell/reviews/commands.h"
#include "torvi/shell/reviews/publication.h"
#include "torvi/shell/tasks.h"
#include "torvi/shell/withdrawal.h"
#include "torvi/task_imports/mapping.h"
#include "torvi_bridge/agent/operation.h"

namespace torvi::shell::control {

namespace agent = torvi_bridge::agent;
using agent::ProfileIdentity;

// An operation's result (in the value form: object keys sorted) or its failure text.
using Outcome = std::expected<nlohmann::json, std::string>;
// A feature function's JSON text or sentence.
using TextAnswer = std::expected<std::string, std::string>;

// The record's JSON value, or "Torvi could not encode its local state.".
template <class T>
Outcome value(const T& record) {
    // Qualified: the import records have an encoder of their own, found by argument lookup.
    auto text = torvi::shell::encode(record);
    if (!text) return std::unexpected(std::move(text.error()));
    return nlohmann::json::parse(*text);
}

// The status report, the task list, the agent-connection list and the opened folder.
platform::Task<Outcome> status(DesktopState& state, Withdrawal withdrawal = {});
platform::Task<Outcome> task_list(DesktopState& state, Withdrawal withdrawal = {});
platform::Task<Outcome> connections(DesktopState& state, Withdrawal withdrawal = {});
platform::Task<Outcome> open_folder(DesktopState& state, AppHandle app, std::string path,
                                    Withdrawal withdrawal = {});

// The saved imports of the active connection; a task import (its mapping checked, then a
// dry run previewed or the batch saved and sent); the retry of one saved import, its mapping
// checked again while it is pending. Each holds its locks to its end.
platform::Task<Outcome> saved_imports(DesktopState& state, ProfileIdentity profile,
                                      Withdrawal withdrawal = {});
platform::Task<Outcome> import_tasks(DesktopState& state, agent::ImportTasks payload,
                                     Withdrawal withdrawal = {});
platform::Task<Outcome> retry_import(DesktopState& state, ProfileIdentity profile,
                                     std::string import_id, Withdrawal withdrawal = {});

// The operations that the status report lists among its capabilities, in its order: those of
// the dispatch table's rows that are always listed, in the table's order, then, when the
// workspace offers group connections, those listed only then ("prepare_group_connection").
std::vector<agent::OperationName> capability_operations(bool group_connections);

// One route per feature that the dispatch table's rows call; each receives the payload's fields.
// A default-constructed `Routes` is the real one: every member starts as the feature function of
// the page command of the same work, or the executor's own operation above.
struct Routes {
    template <class... A>
    using Text = std::function<platform::Task<TextAnswer>(DesktopState&, A..., Withdrawal)>;
    template <class... A>
    using Own = std::function<platform::Task<Outcome>(DesktopState&, A..., Withdrawal)>;
    using Prepare = std::function<platform::Task<AgentAnswer>(
        DesktopState&, AppHandle, std::string, std::string, std::vector<std::string>,
        std::optional<std::string>, std::optional<std::string>, agent_api::PreparationGuard,
        Withdrawal)>;
    using ProfileId = ProfileIdentity;
    using Id = std::optional<std::string>;
    using Cursor = std::optional<std::int64_t>;

    // Built by the executor.
    Own<> status = control::status;
    Own<> tasks = control::task_list;
    Own<> connections = control::connections;
    std::function<platform::Task<Outcome>(DesktopState&, AppHandle, std::string, Withdrawal)>
        open_folder = control::open_folder;
    Own<agent::ImportTasks> import_tasks = control::import_tasks;
    Own<ProfileId> imports = control::saved_imports;
    Own<ProfileId, std::string> retry_import = control::retry_import;

    std::function<platform::Task<RepositoryAnswer>(DesktopState&, Withdrawal)> repositories =
        get_repositories;
    std::function<platform::Task<agent_sessions::Discovery>(agent::Sessions)> sessions =
        [](agent::Sessions request) { return agent_sessions::discover(std::move(request)); };
    Prepare prepare_connection = shell::prepare_connection;
    Prepare prepare_group_connection = shell::prepare_group_connection;

    Text<ProfileId, std::string, torvi_tasks::lifecycle::TaskEdit, Id> update_task =
        tasks::update_task;
    Text<ProfileId, torvi_tasks::lifecycle::TaskQuery> task_query = tasks::task_query;
    Text<ProfileId, Cursor> task_edit_operations = tasks::task_edit_operations;
    Text<ProfileId, std::string> retry_task_edit = tasks::retry_task_edit;

    Text<ProfileId, torvi_tasks::releases::ReleaseQuery> release_query = releases::release_query;
    Text<ProfileId, torvi_tasks::releases::ReleaseMutation> preview_release =
        releases::preview_release;
    Text<ProfileId, torvi_tasks::releases::ReleaseMutation, Id> mutate_release =
        releases::mutate_release;
    Text<ProfileId, std::string> release_operation = releases::release_operation;
    Text<ProfileId, Cursor, Id> release_operations_page = releases::release_operations_page;
    Text<ProfileId> release_operations = releases::release_operations;
    Text<ProfileId, std::string> retry_release_operation = releases::retry_release_operation;

    // The review routes take their payload record whole.
    Text<agent::QueryReviews> review_query = [](DesktopState& state, agent::QueryReviews p,
                                                Withdrawal withdrawal) {
        return reviews::review_query(state, std::move(p.profile), std::move(p.query),
                                     std::move(withdrawal));
    };
    Text<agent::MutateReview> mutate_review = [](DesktopState& state, agent::MutateReview p,
                                                 Withdrawal withdrawal) {
        return reviews::mutate_review(state, std::move(p.profile), std::move(p.request),
                                      std::move(p.operation_id), std::move(withdrawal));
    };
    Text<ProfileId> review_operations = [](DesktopState& state, ProfileId profile,
                                           Withdrawal withdrawal) {
        return reviews::review_operations(state, std::move(profile), std::move(withdrawal));
    };
    Text<agent::ReviewOperationId> review_operation = [](DesktopState& state,
                                                         agent::ReviewOperationId p,
                                                         Withdrawal withdrawal) {
        return reviews::review_operation(state, std::move(p.profile), std::move(p.task_id),
                                         std::move(p.operation_id), std::move(withdrawal));
    };
    Text<agent::RetryReleaseOperation> review_registration_operation =
        [](DesktopState& state, agent::RetryReleaseOperation p, Withdrawal withdrawal) {
            return reviews::review_registration_operation(
                state, std::move(p.profile), std::move(p.operation_id), std::move(withdrawal));
        };
    Text<agent::ReviewRegistrationPage> review_registration_operations_page =
        [](DesktopState& state, agent::ReviewRegistrationPage p, Withdrawal withdrawal) {
            return reviews::review_registration_operations_page(state, std::move(p.profile),
                                                                p.before, std::move(withdrawal));
        };
    Text<agent::ReviewOperationPage> review_operations_page =
        [](DesktopState& state, agent::ReviewOperationPage p, Withdrawal withdrawal) {
            return reviews::review_operations_page(state, std::move(p.profile), p.before,
                                                   std::move(p.task_id), std::move(withdrawal));
        };
    Text<agent::RetryReleaseOperation> retry_agent_review_operation =
        [](DesktopState& state, agent::RetryReleaseOperation p, Withdrawal withdrawal) {
            return reviews::retry_agent_review_operation(
                state, std::move(p.profile), std::move(p.operation_id), std::move(withdrawal));
        };
    Text<agent::ReviewSources> review_sources = [](DesktopState& state, agent::ReviewSources p,
                                                   Withdrawal withdrawal) {
        return reviews::review_sources(state, std::move(p.profile), std::move(p.task_id),
                                       std::move(withdrawal));
    };
    Text<agent::PreviewCheckpoint> preview_checkpoint = [](DesktopState& state,
                                                           agent::PreviewCheckpoint p,
                                                           Withdrawal withdrawal) {
        return reviews::preview_checkpoint(state, std::move(p.profile), std::move(p.task_id),
                                           std::move(p.worktree_id), std::move(p.base_revision),
                                           std::move(p.repository_id), std::move(withdrawal));
    };
    Text<agent::SaveReviewSource> save_review_source = [](DesktopState& state,
                                                          agent::SaveReviewSource p,
                                                          Withdrawal withdrawal) {
        reviews::SourceSettings settings{std::move(p.task_id),     std::move(p.repository_id),
                                         std::move(p.worktree_id), std::move(p.base_revision),
                                         std::move(p.mode),        p.enabled,
                                         std::move(p.expected_identity)};
        return reviews::save_review_source(state, std::move(p.profile), std::move(settings),
                                           std::move(withdrawal));
    };
    Text<agent::ReviewSourceId> publish_checkpoint = [](DesktopState& state,
                                                        agent::ReviewSourceId p,
                                                        Withdrawal withdrawal) {
        return reviews::publish_checkpoint(state, std::move(p.profile), std::move(p.source_id),
                                           std::move(withdrawal));
    };
    Text<agent::ReviewSourceId> remove_review_source = [](DesktopState& state,
                                                          agent::ReviewSourceId p,
                                                          Withdrawal withdrawal) {
        return reviews::remove_review_source(state, std::move(p.profile), std::move(p.source_id),
                                             std::move(withdrawal));
    };

    Text<ProfileId, std::string, std::string, std::string> stage_feedback_image_file =
        attachments::stage_feedback_image_file;
    Text<ProfileId, std::string> image_stages = attachments::image_stages;
    Text<ProfileId, std::string, std::string> remove_image_stage = attachments::remove_image_stage;
    Text<ProfileId, std::string, std::int64_t, std::string, std::vector<std::string>, Id>
        publish_image_comment = attachments::publish_image_comment;
    Text<ProfileId, std::string> image_operations = attachments::image_operations;
    Text<ProfileId, std::string, std::string> retry_image_operation =
        attachments::retry_image_operation;
};

// Answers one request; never fails. A request that is not one operation with exactly its
// payload record is refused as "invalid_request"; every other failure is "operation_failed"
// with the failure text unchanged.
platform::Task<torvi_control::Response> handle(torvi_control::Request request, AppHandle app,
                                               std::shared_ptr<const Routes> routes);

// Checks the operation (first, also while shutting down), refuses it while the application shuts
// down, gives its identifiers their canonical spelling and runs its row. Runs in the calling
// task; `handle` runs it as a task of its own.
platform::Task<Outcome> execute(agent::Operation operation, AppHandle app, const Routes& routes,
                                Withdrawal withdrawal);

// The operation's task, group, release, operation, import, source and stage identifiers that
// read as UUIDs, in their canonical lower-case form; every other field as it came.
void canonicalise(agent::Operation& operation);

using RepositoryIssues = std::expected<std::vector<task_imports::RepositoryIssue>, std::string>;

// Whether an import's repository mappings can be used: the issues against the saved discovery;
// when there are none and the batch maps any worktree, the issues against a fresh rescan of the
// saved folder (not saved), a failed rescan being the one "folder_unavailable" issue. Fails with
// the saved discovery's sentence, or when the rescan's job gives no result. Run under the
// repository lock.
platform::Task<RepositoryIssues> import_mapping_issues(
    std::filesystem::path private_directory,
    std::vector<torvi_client::imports::ImportRepositoryBinding> bindings,
    torvi_tasks::ImportRequest request);

// The control server's handler over the real routes.
torvi_control::Handler handler(AppHandle app);

}  // namespace torvi::shell::control
