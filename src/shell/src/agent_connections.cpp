/*
 * Prepares and disconnects agent connections. The task and group entry points only fill a
 * `ScopedPreparation` and pass it to `prepare_scoped_connection`, which takes the operation lock
 * and then the repository lock, checks the request, rescans the repositories and gives
 * registration, launch files and the saved list to one blocking job. The job notes its unfinished
 * connection in a shared `Registered`, so that the coroutine can take it back if the job is cut
 * short. The outcome is stored under the `active_connection` lock, and agents are published once
 * that lock is released.
 */
#include "torvi/shell/agent_connections.h"

#include "blocking_job.h"
#include "refused.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "torvi/agent_connections/launches.h"
#include "torvi/agent_connections/requests.h"
#include "torvi/profiles/private_files.h"
#include "torvi/repositories/scan_and_save.h"
#include "torvi/shell/publication.h"
#include "torvi/shell/repositories.h"
#include "torvi/shell/sentences.h"
#include "torvi_bridge/agent/texts.h"
#include "torvi_bridge/launch/launch_files.h"

namespace torvi::shell {

namespace {

using agent_connections::PreparedLaunch;
using torvi_connectors::Engine;

// Joined to the connector directory; below it each connection's launch files get a folder named by
// the connection id.
constexpr std::string_view kLaunchRoot = "launch";

// The task is in the view and assigned to the view's user.
bool assigned_to_user(const torvi_client::ClientView& view, const std::string& task_id) {
    // Without a user nothing counts as assigned, not even a task that has no assignee.
    if (!view.user_id) return false;
    return std::any_of(view.tasks.begin(), view.tasks.end(), [&](const auto& row) {
        // Rows are raw JSON, so one that is not an object, or that lacks either field as a string,
        // is passed over. A task whose assignee is null therefore matches nobody.
        if (!row.is_object()) return false;
        const auto id = row.find("id");
        const auto assignee = row.find("assignee_user_id");
        return id != row.end() && id->is_string() && *id == task_id && assignee != row.end() &&
               assignee->is_string() && *assignee == *view.user_id;
    });
}

// The connection a job registered and has not rolled back yet, so that a job ending without
// a result does not leave it waiting for a session no launch can start.
struct Registered {
    // Guards `id`, which the blocking job sets and the awaiting coroutine takes.
    std::mutex mutex;
    std::optional<std::string> id;

    void set(std::optional<std::string> value) {
        std::lock_guard lock(mutex);
        id = std::move(value);
    }
    // Empties the slot while reading it, so an id is handed out for one rollback at most.
    std::optional<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(id, std::nullopt);
    }
};

// Steps from the worktrees to the saved launches, blocking work in one job: the new list of
// saved launches, or the failure sentence.
Job<std::vector<PreparedLaunch>> register_and_launch(
    const Engine& engine, const PreparationSteps& steps, const ScopedPreparation& request,
    const agent_connections::ProviderWords& words, const repositories::RepositoryView& scanned,
    const std::filesystem::path& connector_directory, const std::filesystem::path& executable,
    Registered& registered) {
    // The worktrees, the launch folder and the saved list are settled before registration, so a
    // failure in any of them needs no rollback.
    auto worktrees = agent_connections::selected_worktrees(scanned, request.worktree_ids);
    if (!worktrees) return refused(worktrees.error().sentence);
    const std::filesystem::path launch_root = connector_directory / kLaunchRoot;
    if (auto made = profiles::private_directory(launch_root); !made)
        return refused(made.error().sentence);
    // The list is rewritten whole at the end, so one that cannot be loaded has to stop the job
    // here; going on would replace it with a list missing its entries.
    auto saved = agent_connections::load_launches(connector_directory);
    if (!saved) return refused(saved.error().sentence);

    torvi_connectors::PreparationInput input;
    input.task_id = request.task_id;
    input.group_id = request.group_id;
    input.provider = std::string(words.connector);
    input.worktrees = std::move(*worktrees);
    input.session_folder = request.session_cwd;
    input.resume_id = request.resume_id;
    input.replace_connection_id = request.guard.replace_connection_id;
    auto prepared = steps.register_connection(engine, input);
    if (!prepared) return refused(prepared.error().sentence());
    const std::string id = prepared->view.id;
    // Noted at once, before any step that can fail, so that a job cut short below still leaves the
    // id for the coroutine to disconnect.
    registered.set(id);
    // Every failure from here on takes the new connection back; its result does not matter.
    const auto rolled_back = [&](std::string_view sentence) {
        (void)engine.disconnect(id);
        // Cleared after the disconnect, not before: if that call threw, the id would still be
        // there for the coroutine's own rollback.
        registered.set(std::nullopt);
        return refused(sentence);
    };

    // The launch files need this folder, and the dereference in the next call relies on this
    // check.
    if (!prepared->view.session_cwd) return rolled_back(sentences::session_folder_unresolved);
    auto written = torvi_bridge::launch::write_launch_files(
        launch_root / id, executable, prepared->credential, words.launch,
        *prepared->view.session_cwd, request.resume_id);
    if (!written) return rolled_back(sentences::launch_files_not_created);

    // Filled by position, so the order must follow the fields of `PreparedLaunch`. The fourth
    // value is true when the request resumes an earlier session.
    PreparedLaunch launch{id, std::move(written->command), std::move(written->notes),
                          request.resume_id.has_value(),
                          std::string(torvi_bridge::agent::setup_guide)};
    // Read after registration, so the filter below sees the older connections as registration left
    // them.
    const std::vector<torvi_connectors::ConnectionView> listed = engine.view();
    std::vector<PreparedLaunch> kept;
    for (auto& old : *saved) {
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const auto& view) { return view.id == old.connection_id; });
        // An old launch stays only if its connection is still listed and `keeps_launch` accepts
        // it. With A, B and C saved, B no longer listed and C not accepted, the stored list is A
        // followed by the new launch.
        if (found == listed.end() || !agent_connections::keeps_launch(*found)) continue;
        kept.push_back(std::move(old));
    }
    kept.push_back(std::move(launch));
    // `kept` is passed without a move because it is also the job's result, which keeps the stored
    // list and the one in memory equal.
    if (auto stored = agent_connections::save_launches(connector_directory, kept); !stored)
        return rolled_back(sentences::launches_not_kept);
    // The connection is now meant to stay. Left set, the id would make the coroutine disconnect
    // what was just prepared.
    registered.set(std::nullopt);
    return kept;
}

}  // namespace

platform::Task<AgentAnswer> prepare_scoped_connection(DesktopState& state, AppHandle app,
                                                      ScopedPreparation request,
                                                      PreparationSteps steps) {
    // Both guards live until the coroutine ends, so the rescan and the job run under both locks.
    // Keep this order, since a path taking them the other way round could deadlock with this one.
    // A withdrawal during either wait ends the call before any work has begun.
    auto operation = co_await take(state.operation_lock, steps.withdrawal);
    if (!operation) co_return std::unexpected(std::move(operation.error()));
    auto repository = co_await take(state.repository_lock, steps.withdrawal);
    if (!repository) co_return std::unexpected(std::move(repository.error()));

    // The checks up to the rescan change nothing when they fail.
    auto words = agent_connections::providers(request.provider, request.resume_id);
    if (!words) co_return refused(words.error().sentence);
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // One view serves the validation and the online and assignment checks, so they all judge the
    // same state.
    const torvi_client::SharedView view = coordinator->view();
    const agent_connections::AgentConnectionsView agents = co_await state.agent_view();
    if (auto valid = agent_api::validate_scoped_preparation(
            *view, agents.connections, request.task_id, request.group_id, words->connector,
            request.resume_id, request.guard);
        !valid)
        co_return refused(valid.error());
    // An offline view refuses both kinds of request. The assignment check is for tasks only, since
    // a group request from `prepare_group_connection` carries an empty task id that names no task.
    if (view->connection != "online" ||
        (!request.group_id && !assigned_to_user(*view, request.task_id)))
        co_return refused(sentences::agents_need_online_task);

    std::optional<Engine> engine;
    std::filesystem::path connector_directory;
    {
        // Held just long enough to copy out the engine and the directory, so the connection is not
        // locked during the rescan.
        auto connection = co_await state.active_connection.lock();
        if (!connection->engine) co_return refused(sentences::agents_unavailable);
        if (!connection->connector_directory) co_return refused(sentences::connect_first);
        engine = *connection->engine;
        connector_directory = *connection->connector_directory;
    }
    auto executable = steps.executable();
    if (!executable) co_return refused(sentences::helper_not_located);

    std::filesystem::path private_directory = state.private_directory;
    std::optional<std::filesystem::path> saved_folder;
    auto scanned = co_await repositories::scan_and_save_async(std::move(private_directory),
                                                              std::move(saved_folder));
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    // Published before the job starts, so the fresh scan is shown even if the preparation then
    // fails.
    publish_repositories(*app, *scanned);

    Job<std::vector<PreparedLaunch>> launches = refused(sentences::agent_not_prepared);
    {
        // Locked again until the result is stored, so that other holders of this lock do not see
        // the saved list changed while `launches` is still the old one.
        auto connection = co_await state.active_connection.lock();
        // The blocking work runs in one job while this task holds the connection.
        auto registered = std::make_shared<Registered>();
        // Captures copies and a share of `registered`, so the job holds no reference to this
        // coroutine's locals.
        std::move_only_function<Job<std::vector<PreparedLaunch>>()> work =
            [engine = *engine, steps, request, words = *words, scanned = *scanned,
             connector_directory, executable = *executable,
             registered]() -> Job<std::vector<PreparedLaunch>> {
            return register_and_launch(engine, steps, request, words, scanned,
                                       connector_directory, executable, *registered);
        };
        launches = co_await in_job<std::vector<PreparedLaunch>>(std::move(work),
                                                                sentences::agent_not_prepared);
        // Both success and the job's own rollback clear the slot, so an id found here means that
        // the job stopped between the two. The disconnect's result is dropped because the job's
        // failure is already the answer.
        if (auto left = registered->take()) {
            std::move_only_function<void()> rollback = [engine = *engine, id = std::move(*left)] {
                (void)engine.disconnect(id);
            };
            (void)co_await platform::run_blocking<void>(std::move(rollback), std::string());
        }
        // Success replaces the launches and clears an earlier error; failure records the error and
        // leaves the previous launches in place.
        if (launches) {
            connection->launches = std::move(*launches);
            connection->connector_error.reset();
        } else {
            connection->connector_error = launches.error();
        }
    }
    // Runs on both outcomes, so a recorded error is published just as a new launch is.
    co_await publish_agents(*app);
    if (!launches) co_return std::unexpected(std::move(launches.error()));
    agent_connections::AgentConnectionsView answer = co_await state.agent_view();
    co_return answer;
}

platform::Task<AgentAnswer> prepare_connection(DesktopState& state, AppHandle app,
                                               std::string task_id, std::string provider,
                                               std::vector<std::string> worktree_ids,
                                               std::optional<std::string> resume_id,
                                               std::optional<std::string> session_cwd,
                                               agent_api::PreparationGuard guard,
                                               Withdrawal withdrawal) {
    // The empty second value is the group id, which makes this a request for a task.
    ScopedPreparation request{std::move(task_id), std::nullopt,          std::move(provider),
                              std::move(worktree_ids), std::move(resume_id), std::move(session_cwd),
                              std::move(guard)};
    PreparationSteps steps;
    steps.withdrawal = std::move(withdrawal);
    AgentAnswer answer = co_await prepare_scoped_connection(state, std::move(app),
                                                            std::move(request), std::move(steps));
    co_return answer;
}

platform::Task<AgentAnswer> prepare_group_connection(DesktopState& state, AppHandle app,
                                                     std::string group_id, std::string provider,
                                                     std::vector<std::string> worktree_ids,
                                                     std::optional<std::string> resume_id,
                                                     std::optional<std::string> session_cwd,
                                                     agent_api::PreparationGuard guard,
                                                     Withdrawal withdrawal) {
    // The group id is what selects the group rules; the task id is left empty.
    ScopedPreparation request{std::string(), std::move(group_id), std::move(provider),
                              std::move(worktree_ids), std::move(resume_id), std::move(session_cwd),
                              std::move(guard)};
    // Default steps with only the withdrawal filled in, so the caller can give up while waiting
    // for either lock.
    PreparationSteps steps;
    steps.withdrawal = std::move(withdrawal);
    AgentAnswer answer = co_await prepare_scoped_connection(state, std::move(app),
                                                            std::move(request), std::move(steps));
    co_return answer;
}

platform::Task<AgentAnswer> disconnect_agent_connection(AppHandle app, std::string connection_id) {
    DesktopState& state = app->state();
    // Taken without a withdrawal, so this wait lasts until the lock is granted.
    auto operation = co_await state.operation_lock.lock();
    std::optional<Engine> engine;
    {
        auto connection = co_await state.active_connection.lock();
        if (!connection->engine) co_return refused(sentences::connect_first);
        engine = *connection->engine;
    }
    // The disconnect runs on the copied engine with the connection unlocked, unlike the job of a
    // preparation.
    std::move_only_function<Job<std::monostate>()> work =
        [engine = *engine, id = std::move(connection_id)]() -> Job<std::monostate> {
        auto ended = engine.disconnect(id);
        if (!ended) return std::unexpected(ended.error().sentence());
        return std::monostate{};
    };
    Job<std::monostate> ended =
        co_await in_job<std::monostate>(std::move(work), sentences::agent_not_disconnected);
    // A failed disconnect returns here, leaving `connector_error` as it was and publishing
    // nothing.
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    {
        auto connection = co_await state.active_connection.lock();
        connection->connector_error.reset();
    }
    co_await publish_agents(*app);
    agent_connections::AgentConnectionsView answer = co_await state.agent_view();
    co_return answer;
}

}  // namespace torvi::shell
