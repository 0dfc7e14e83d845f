#pragma once
// Agent connection preparation: binds one coding-agent conversation (Claude Code or Codex) to
// one task or group of the active workspace inside one to 32 discovered worktrees, and keeps
// the command that starts the agent client with this executable as its bridge. Also the view
// and the disconnection of agent connections.
//
// Locks: a preparation holds `operation_lock`, then `repository_lock`, for its whole run, and
// `active_connection` from the worktree resolution to the saved launches; the file and
// database work of that stretch runs as one blocking job while the task holds the lock. Every
// check up to the rescan changes nothing when it fails; a later failure becomes the connector
// failure and is published before it is answered, and a connection registered by then is
// disconnected again. No launch directory is ever removed. Tasks of the asynchronous runtime.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "torvi/agent_api/preparation.h"
#include "torvi/agent_connections/view.h"
#include "torvi/platform/async.h"
#include "torvi/shell/app.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"
#include "torvi_bridge/launch/running_executable.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/preparation.h"

namespace torvi::shell {

// One preparation: a task (group id absent) or a group (task id empty).
struct ScopedPreparation {
    std::string task_id;
    std::optional<std::string> group_id;
    std::string provider;
    std::vector<std::string> worktree_ids;
    std::optional<std::string> resume_id;
    std::optional<std::string> session_cwd;
    agent_api::PreparationGuard guard;
};

// Where a preparation finds the running executable and how it registers the connection; the
// defaults are the real ones, tests pass the built `torvi` or an engine's stand-in answer.
struct PreparationSteps {
    std::function<std::expected<std::filesystem::path, torvi_bridge::launch::ExecutableError>()>
        executable = torvi_bridge::launch::running_executable;
    std::function<torvi_connectors::ConnectorResult<torvi_connectors::PreparedConnection>(
        const torvi_connectors::Engine&, const torvi_connectors::PreparationInput&)>
        register_connection = [](const torvi_connectors::Engine& engine,
                                 const torvi_connectors::PreparationInput& input) {
            return engine.prepare_scope(input);
        };
    // Set when the control client behind the preparation stopped waiting.
    Withdrawal withdrawal;
};

using AgentAnswer = std::expected<agent_connections::AgentConnectionsView, std::string>;

// The shared body of both routes; answers the agent view after the preparation.
platform::Task<AgentAnswer> prepare_scoped_connection(DesktopState& state, AppHandle app,
                                                      ScopedPreparation request,
                                                      PreparationSteps steps = {});

// The control routes: a task, or a group, with the profile and replace id as the guard.
platform::Task<AgentAnswer> prepare_connection(DesktopState& state, AppHandle app,
                                               std::string task_id, std::string provider,
                                               std::vector<std::string> worktree_ids,
                                               std::optional<std::string> resume_id,
                                               std::optional<std::string> session_cwd,
                                               agent_api::PreparationGuard guard,
                                               Withdrawal withdrawal = {});
platform::Task<AgentAnswer> prepare_group_connection(DesktopState& state, AppHandle app,
                                                     std::string group_id, std::string provider,
                                                     std::vector<std::string> worktree_ids,
                                                     std::optional<std::string> resume_id,
                                                     std::optional<std::string> session_cwd,
                                                     agent_api::PreparationGuard guard,
                                                     Withdrawal withdrawal = {});

// Ends the connection on this device under the operation lock (the engine's work in a job);
// on success clears the connector failure and publishes. A failure changes nothing.
platform::Task<AgentAnswer> disconnect_agent_connection(AppHandle app, std::string connection_id);

}  // namespace torvi::shell
