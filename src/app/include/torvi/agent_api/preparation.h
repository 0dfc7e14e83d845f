#pragma once
// The conflict rule of agent-connection preparation, checked before anything
// is prepared: the request must be made against the current workspace
// identity, and a live connection of the same task or conversation must be
// named exactly to be replaced. Pure functions: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/records.h"

namespace torvi::agent_api {

// What a preparation expects: the identity read before preparing, and the
// connection it means to replace, if any.
struct PreparationGuard {
    torvi_bridge::agent::ProfileIdentity profile;
    std::optional<std::string> replace_connection_id;

    bool operator==(const PreparationGuard&) const = default;
};

// Nothing when the guard's profile is the view's identity and either nothing
// conflicts and nothing is named, the one conflicting connection is named, or
// nothing conflicts and the named connection (in any state) is of the same
// provider and conversation as the resume id. Otherwise the identity-changed
// or the conflict sentence. A live connection conflicts when it has the same
// task destination (task requests only) or the same provider and conversation.
std::expected<void, std::string_view> validate_scoped_preparation(
    const torvi_client::ClientView& view,
    const std::vector<torvi_connectors::ConnectionView>& connections, std::string_view task_id,
    const std::optional<std::string>& group_id, std::string_view provider,
    const std::optional<std::string>& resume_id, const PreparationGuard& guard);

}  // namespace torvi::agent_api
