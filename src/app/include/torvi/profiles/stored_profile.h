#pragma once
// The saved workspace connection of this device: its identity, kept in
// `connection.json` in the private directory, and its device token, kept in
// the system keyring under the profile's cache key. Plain value; the keyring
// operations block (run them on blocking worker threads).

#include <expected>
#include <string>
#include <string_view>

#include "torvi/app/failure.h"
#include "torvi/credentials/device_credential.h"
#include "torvi/platform/secret_store.h"
#include "torvi_client/profile.h"

namespace torvi::profiles {

// The keyring service of device tokens.
inline constexpr std::string_view kDeviceTokenService = "dev.torvi.desktop.device";

struct StoredProfile {
    std::string server_url;
    std::string workspace_id;
    std::string user_id;
    std::string device_id;

    bool operator==(const StoredProfile&) const = default;

    // The profile of a credential at the given origin; the token and expiry are
    // not kept.
    static StoredProfile from_credential(std::string server_url,
                                         const credentials::DeviceCredential& credential);

    // The coordinator's credentials: the four fields and the token.
    torvi_client::Profile coordinator_profile(std::string token) const;

    // SHA-256 of the JSON form, as 64 lower-case hexadecimal digits.
    std::string cache_key() const;

    // The keyring entry of the device token.
    std::expected<platform::KeyringEntry, Failure> entry() const;

    // Stores the token, replacing a token stored before for this profile.
    std::expected<void, Failure> store_token(platform::SecretStore& keyring,
                                             std::string_view token) const;
    // The stored token; a missing or non-UTF-8 token is a failure, and so is a keyring that
    // stays locked or does not answer, with a sentence of its own (`keyring_unreachable`).
    std::expected<std::string, Failure> load_token(platform::SecretStore& keyring) const;
    // Deletes the token; a token that is not there counts as deleted.
    std::expected<void, Failure> forget_token(platform::SecretStore& keyring) const;
};

// The JSON form: the four keys in order, compact, minimal escapes.
std::string profile_json(const StoredProfile& profile);

// Reads the JSON form: exactly the four keys, once each, each a string.
std::expected<StoredProfile, Failure> read_profile_json(std::string_view text);

}  // namespace torvi::profiles
