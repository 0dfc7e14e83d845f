/*
 * Answers requests about the app's current state, and one that opens a folder. The readers build
 * their JSON from a copy of the client view, so the parts taken from it agree with one another,
 * and a value that cannot be encoded ends the request with its error. Status and the task list
 * wait for neither the operation nor the repository lock, so they can answer while another
 * operation holds them; the connections list takes the first and opening a folder the second.
 */
#include <filesystem>
#include <optional>
#include <utility>

#include "torvi/agent_api/identity.h"
#include "torvi/repositories/scan_and_save.h"
#include "torvi/shell/control.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell::control {

namespace {

using nlohmann::json;
using platform::Task;

// The connected identity as agents name it, or null.
Outcome profile_of(const torvi_client::ClientView& view) {
    std::optional<ProfileIdentity> identity = agent_api::identity(view);
    if (!identity) return json(nullptr);
    return value(*identity);
}

// An absent text becomes JSON null, so its key stays in the answer.
Outcome optional_text(const std::optional<std::string>& text) {
    if (!text) return json(nullptr);
    return value(*text);
}

}  // namespace

Task<Outcome> status(DesktopState& state, Withdrawal) {
    const torvi_client::ClientView view = co_await state.view();
    Outcome profile = profile_of(view);
    if (!profile) co_return profile;
    json operations = json::array();
    // The operations offered depend on whether the group connection version is nonzero: 0 passes
    // false, 1 passes true.
    for (agent::OperationName name : capability_operations(view.group_connection_version != 0))
        operations.push_back(agent::name_of(name));
    json capabilities{
        {"requires_running_app", true},
        {"task_import", true},
        {"task_lifecycle_version", view.task_lifecycle_version},
        {"review_decision_version", view.review_decision_version},
        {"group_connection_version", view.group_connection_version},
        {"release_planning", true},
        {"code_review", true},
        {"checkpoint_publication_modes", json::array({"commit", "manual"})},
        {"attachments", true},
        {"arbitrary_live_attachment", false},
        {"operations", std::move(operations)},
    };
    json pending = nullptr;
    if (view.pending_task_creation) {
        Outcome written = value(*view.pending_task_creation);
        if (!written) co_return written;
        pending = std::move(*written);
    }
    Outcome connection = value(view.connection);
    Outcome workspace_name = optional_text(view.workspace_name);
    Outcome role = optional_text(view.role);
    Outcome error = optional_text(view.error);
    // The four values are encoded first and checked here together, before they are dereferenced
    // below; if more than one failed, the error of the first in this order is returned.
    for (const Outcome* part : {&connection, &workspace_name, &role, &error})
        if (!*part) co_return *part;
    co_return json{
        {"api_version", 1},
        {"profile", std::move(*profile)},
        {"connection", std::move(*connection)},
        {"workspace_name", std::move(*workspace_name)},
        {"role", std::move(*role)},
        {"error", std::move(*error)},
        {"task_count", view.tasks.size()},
        {"pending_task_creation", std::move(pending)},
        {"capabilities", std::move(capabilities)},
    };
}

Task<Outcome> task_list(DesktopState& state, Withdrawal) {
    const torvi_client::ClientView view = co_await state.view();
    Outcome profile = profile_of(view);
    if (!profile) co_return profile;
    Outcome connection = value(view.connection);
    if (!connection) co_return connection;
    Outcome rows = value(view.tasks);
    if (!rows) co_return rows;
    // Starts as an object so that having no local worktrees gives {} and not null.
    json worktrees = json::object();
    for (const auto& [task_id, bindings] : view.local_task_worktrees) {
        Outcome written = value(bindings);
        if (!written) co_return written;
        worktrees[task_id] = std::move(*written);
    }
    co_return json{{"profile", std::move(*profile)},
                   {"connection", std::move(*connection)},
                   {"tasks", std::move(*rows)},
                   {"local_task_worktrees", std::move(worktrees)}};
}

// The client view and the agent view are read under two separate connection locks. Holding the
// operation lock across both keeps an enrollment, which takes it too, from replacing the
// connection between them.
Task<Outcome> connections(DesktopState& state, Withdrawal withdrawal) {
    HeldLock held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    const torvi_client::ClientView view = co_await state.view();
    Outcome profile = profile_of(view);
    if (!profile) co_return profile;
    const agent_connections::AgentConnectionsView agents = co_await state.agent_view();
    Outcome written = value(agents);
    if (!written) co_return written;
    co_return json{{"profile", std::move(*profile)}, {"agents", std::move(*written)}};
}

Task<Outcome> open_folder(DesktopState& state, AppHandle app, std::string path,
                          Withdrawal withdrawal) {
    // A relative path is refused before the lock is waited for, since its meaning would depend on
    // the process's working directory.
    const std::filesystem::path folder(path);
    if (!folder.is_absolute())
        co_return std::unexpected(std::string(sentences::folder_not_absolute));
    HeldLock held = co_await take(state.repository_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    std::optional<std::filesystem::path> chosen = folder;
    auto scanned = co_await repositories::scan_and_save_async(state.private_directory, chosen);
    if (!scanned) co_return std::unexpected(std::move(scanned.error()));
    // Published while the repository lock is still held, so that folders opened one after another
    // are announced in the order they were scanned.
    publish_repositories(*app, *scanned);
    co_return value(*scanned);
}

}  // namespace torvi::shell::control
