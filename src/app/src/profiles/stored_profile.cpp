/*
 * Ties a profile to its token in the keyring. The four profile fields, hashed as JSON by
 * cache_key, name the entry, and store_token, load_token and forget_token all go through entry to
 * reach it. A change to any one field therefore points to a different entry, under which the old
 * token is not found.
 */
#include "torvi/profiles/stored_profile.h"

#include "torvi/app/sentences.h"
#include "torvi/crypto/sha256.h"
#include "torvi/unicode/utf8.h"

namespace torvi::profiles {

// Leaves out the credential's token and expiry: the token is kept apart, in the keyring.
StoredProfile StoredProfile::from_credential(std::string server_url,
                                             const credentials::DeviceCredential& credential) {
    return StoredProfile{std::move(server_url), credential.workspace_id, credential.user_id,
                         credential.device_id};
}

torvi_client::Profile StoredProfile::coordinator_profile(std::string token) const {
    return torvi_client::Profile{server_url, workspace_id, user_id, device_id, std::move(token)};
}

std::string StoredProfile::cache_key() const { return crypto::sha256_hex(profile_json(*this)); }

std::expected<platform::KeyringEntry, Failure> StoredProfile::entry() const {
    auto entry = platform::KeyringEntry::make(std::string(kDeviceTokenService), cache_key());
    if (!entry) return std::unexpected(Failure{sentences::keyring_unreachable});
    return *entry;
}

std::expected<void, Failure> StoredProfile::store_token(platform::SecretStore& keyring,
                                                        std::string_view token) const {
    auto item = entry();
    if (!item) return std::unexpected(item.error());
    if (!keyring.add(*item, token)) return std::unexpected(Failure{sentences::token_not_saved});
    return {};
}

std::expected<std::string, Failure> StoredProfile::load_token(
    platform::SecretStore& keyring) const {
    auto item = entry();
    if (!item) return std::unexpected(item.error());
    auto found = keyring.find(*item);
    // Locked (its unlock prompt dismissed) or unreachable: the token may well be there.
    if (!found && (found.error() == platform::KeyringError::locked ||
                   found.error() == platform::KeyringError::unavailable))
        return std::unexpected(Failure{sentences::keyring_unreachable});
    // What is left here counts as a missing token: any other keyring error, no entry, or bytes
    // that are not UTF-8. The test of found comes first, as the dereferences after it need a
    // value.
    if (!found || !*found || !unicode::is_valid_utf8(**found))
        return std::unexpected(Failure{sentences::token_missing});
    return std::move(**found);
}

std::expected<void, Failure> StoredProfile::forget_token(platform::SecretStore& keyring) const {
    auto item = entry();
    if (!item) return std::unexpected(item.error());
    if (!keyring.remove(*item)) return std::unexpected(Failure{sentences::token_not_removed});
    return {};
}

}  // namespace torvi::profiles
