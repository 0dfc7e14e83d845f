#pragma once
// The credentials of one coordinator: the service origin, the three
// identifiers of the workspace connection and the device's bearer token.
// Plain value; `validate` is pure, any thread.

#include <expected>
#include <string>

#include "torvi_client/client_error.h"

namespace torvi_client {

struct Profile {
    std::string server_url;
    std::string workspace_id;
    std::string user_id;
    std::string device_id;
    std::string token;

    bool operator==(const Profile&) const = default;
};

// Checks the profile, first failing check decides: the origin (replaced by its
// normalised form), then the three identifiers as UUIDs of any accepted form
// (kept as written), then the token's form.
std::expected<void, ClientError> validate(Profile& profile);

// A bearer token: 32 to 256 bytes, each a visible ASCII character.
bool is_token(std::string_view token);

}  // namespace torvi_client
