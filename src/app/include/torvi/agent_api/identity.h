#pragma once
// The identity checks that every workspace-scoped interface command and control operation
// passes before it touches workspace state. Pure functions: any thread.

#include <expected>
#include <optional>
#include <string_view>

#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_client/client_view.h"

namespace torvi::agent_api {

// The view's service URL and workspace, user and device ids, when all four are known.
std::optional<torvi_bridge::agent::ProfileIdentity> identity(const torvi_client::ClientView& view);

// Nothing when the view's identity is complete and equal, byte for byte, to `profile`; else
// the identity-changed sentence.
std::expected<void, std::string_view> validate_profile(
    const torvi_client::ClientView& view, const torvi_bridge::agent::ProfileIdentity& profile);

}  // namespace torvi::agent_api
