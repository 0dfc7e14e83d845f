#pragma once
// The desktop application's one shared state for its whole run: the active workspace
// connection, the locks that serialise the shell's work, the cached pending enrollment, the
// slots of the two long-running background tasks and the shutting-down flag.
//
// Lock order: a task that holds several of these locks takes them in the order
// `operation_lock`, `repository_lock`, `active_connection`. `active_connection` is taken
// innermost and only for short sections that copy members in or out; nothing waits for
// another lock or a task while holding it. `control_task` and `watch_task` are never held
// together with another lock. Every lock serves its waiters in arrival order.
//
// `shutting_down` is written once, by the first exit request, with an exchange, and read with
// acquire ordering without any lock.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvi/agent_connections/launches.h"
#include "torvi/agent_connections/view.h"
#include "torvi/enrollment/pending_enrollment_view.h"
#include "torvi/platform/async.h"
#include "torvi/platform/fair_mutex.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/system_keyring.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/shell/locked.h"
#include "torvi_client/client_view.h"
#include "torvi_client/coordinator.h"
#include "torvi_connectors/engine.h"

namespace torvi::shell {

// The workspace invitation being created; kept across retries.
struct InviteDraft {
    std::string code;
    std::string idempotency_key;
    std::optional<std::string> invite_id;  // known once the service confirmed the invitation

    bool operator==(const InviteDraft&) const = default;
};

// The workspace connection the shell works with; at most one exists. Plain data owned by the
// `active_connection` lock; the coordinator and the engine are shared handles, so work that
// needs one copies it out.
struct ActiveConnection {
    // Present exactly while a workspace is connected.
    std::optional<torvi_client::Coordinator> coordinator;
    // Present while a workspace is connected, and while the saved one waits for the keyring
    // (then without a coordinator).
    std::optional<profiles::StoredProfile> profile;
    // The saved workspace's cached view while its device token cannot be read because the
    // keyring stays locked or does not answer; shown in place of a coordinator's.
    std::optional<torvi_client::ClientView> cached_view;
    // The running `forward_state` task of this connection.
    std::optional<platform::TaskHandle> state_forwarder;
    // The connector engine; may be absent while a coordinator runs (it could not start).
    std::optional<torvi_connectors::Engine> engine;
    // The running `forward_agents` task; only while an engine runs.
    std::optional<platform::TaskHandle> agent_forwarder;
    // "connectors/<cache key>" below the private directory.
    std::optional<std::filesystem::path> connector_directory;
    // The saved launch instructions of this profile.
    std::vector<agent_connections::PreparedLaunch> launches;
    // The last connector failure sentence, shown in the agent-connections view.
    std::optional<std::string> connector_error;
    // The last workspace-connection failure sentence, shown in the client view.
    std::optional<std::string> connection_error;
    std::optional<InviteDraft> invite_draft;
};

// The pending enrollment as last read from the system keyring.
struct PendingNotRead {};
struct NothingPending {};
using PendingEnrollment =
    std::variant<PendingNotRead, NothingPending, enrollment::PendingEnrollmentView>;

using TaskSlot = std::optional<platform::TaskHandle>;

struct DesktopState {
    // A keyring handle of its own by default: shutdown closes it for good, and that must not
    // close the process's one handle, which other users of the keyring share.
    explicit DesktopState(std::filesystem::path private_directory_,
                          std::shared_ptr<platform::SecretStore> keyring_ =
                              std::make_shared<platform::SystemKeyring>())
        : private_directory(std::move(private_directory_)), keyring(std::move(keyring_)) {}
    DesktopState(const DesktopState&) = delete;
    DesktopState& operator=(const DesktopState&) = delete;

    Locked<ActiveConnection> active_connection;
    // Held for their whole run by the feature commands, the control operations and the
    // restore task.
    platform::FairMutex operation_lock;
    // Held by repository discovery and every read or write of the saved discovery.
    platform::FairMutex repository_lock;
    Locked<PendingEnrollment> pending_enrollment;
    // Base of every private file the shell reads or writes.
    const std::filesystem::path private_directory;
    // The keyring of device tokens; its calls block, so only blocking jobs use it.
    const std::shared_ptr<platform::SecretStore> keyring;
    Locked<TaskSlot> control_task;
    Locked<TaskSlot> watch_task;
    std::atomic<bool> shutting_down = false;
    // Connections being opened: the ordered shutdown waits for them, since one that comes to be
    // installed after the shutdown took the connection would be left running.
    std::atomic<int> connections_opening = 0;

    bool is_shutting_down() const { return shutting_down.load(std::memory_order_acquire); }

    // The client view to show: the coordinator's, its absent error filled with the last
    // connection failure; without a coordinator the cached view of a saved workspace waiting
    // for the keyring with that failure, else the default view, "error" with that failure or
    // "disconnected". Never fails.
    platform::Task<torvi_client::ClientView> view();

    // A copy of the active coordinator, or "Connect a workspace first.".
    platform::Task<std::expected<torvi_client::Coordinator, std::string>> coordinator();

    // The agent connections to show: the engine's connections (none without an engine) with
    // the saved launches of live ones and the connector failure, and the coordinator's
    // identity as `profile` (null without a coordinator). Never fails.
    platform::Task<agent_connections::AgentConnectionsView> agent_view();
};

}  // namespace torvi::shell
