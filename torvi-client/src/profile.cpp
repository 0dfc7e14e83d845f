/*
 * Checks a profile's origin, ids and token, and puts the validated origin in place of the server
 * URL.
 */
#include "torvi_client/profile.h"

#include "torvi/uuid/uuid.h"
#include "torvi_client/origin.h"
#include "torvi_client/sentences.h"

namespace torvi_client {

bool is_token(std::string_view token) {
    // Both ends count: 32 and 256 characters pass, 31 and 257 fail.
    if (token.size() < 32 || token.size() > 256) return false;
    for (char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

std::expected<void, ClientError> validate(Profile& profile) {
    auto origin = enrollment::validate_origin(profile.server_url);
    if (!origin) return std::unexpected(origin.error());
    for (const std::string* id : {&profile.workspace_id, &profile.user_id, &profile.device_id})
        if (!torvi::uuid::is_uuid_text(*id))
            return std::unexpected(ClientError(sentences::identity_not_uuids));
    if (!is_token(profile.token)) return std::unexpected(ClientError(sentences::credential_invalid));
    // Written only after every check has passed, so a refused profile keeps its URL.
    profile.server_url = std::move(*origin);
    return {};
}

}  // namespace torvi_client
