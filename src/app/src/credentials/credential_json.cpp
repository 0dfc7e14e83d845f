/*
 * Turns the JSON text of a credential file into a DeviceCredential, giving nullopt when either the
 * object's form or its expiry date cannot be read.
 */
#include "credentials/credential_json.h"

#include "exact_string_object.h"
#include "torvi/time/rfc3339.h"

namespace torvi::credentials {

std::optional<DeviceCredential> read_credential_json(std::string_view text) {
    // The order matters: the values come back in it, so index 4 below and the structured binding
    // both depend on it.
    static constexpr std::array<std::string_view, 5> keys = {"workspace_id", "user_id",
                                                             "device_id", "token", "expires_at"};
    auto values = read_exact_string_object(text, keys);
    if (!values) return std::nullopt;
    auto expires_at = time::parse_rfc3339((*values)[4]);
    if (!expires_at) return std::nullopt;
    auto& [workspace_id, user_id, device_id, token, expiry_text] = *values;
    return DeviceCredential{std::move(workspace_id), std::move(user_id), std::move(device_id),
                            std::move(token), *expires_at};
}

}  // namespace torvi::credentials
