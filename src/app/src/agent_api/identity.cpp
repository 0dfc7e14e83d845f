/*
 * Takes the four values that name a profile out of the client view and checks that a given
 * identity still equals them.
 */
#include "torvi/agent_api/identity.h"

#include "torvi/app/sentences.h"

namespace torvi::agent_api {

std::optional<torvi_bridge::agent::ProfileIdentity> identity(const torvi_client::ClientView& view) {
    if (!view.server_url || !view.workspace_id || !view.user_id || !view.device_id)
        return std::nullopt;
    return torvi_bridge::agent::ProfileIdentity{*view.server_url, *view.workspace_id, *view.user_id,
                                                *view.device_id};
}

std::expected<void, std::string_view> validate_profile(
    const torvi_client::ClientView& view, const torvi_bridge::agent::ProfileIdentity& profile) {
    const auto known = identity(view);
    // An incomplete view gives no identity and fails like a mismatch, so a caller that passes can
    // rely on all four values.
    if (!known || *known != profile) return std::unexpected(sentences::identity_changed);
    return {};
}

}  // namespace torvi::agent_api
