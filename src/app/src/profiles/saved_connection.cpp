/*
 * Keeps a connection in two places: the profile in a private file, its token in the keyring.
 * load_saved_connection reads the file first, since the profile determines which keyring entry
 * holds the token. keep_connection works the other way round, token before file, so that no file
 * is written for a token that failed to save. forget_connection removes the token alone and leaves
 * the file.
 */
#include "torvi/profiles/saved_connection.h"

#include "torvi/app/sentences.h"
#include "torvi/platform/private_files.h"
#include "torvi/profiles/private_files.h"
#include "torvi/unicode/utf8.h"

namespace torvi::profiles {

std::expected<std::optional<StoredProfile>, Failure> load_profile(
    const std::filesystem::path& private_directory) {
    // Checked as every private file is, on the node then read: another user's file, one that
    // others may read or change, or a link in its place is never taken for the saved one.
    auto node = platform::check_private_node(private_directory / kConnectionFile,
                                             platform::NodeType::regular_file);
    if (!node) {
        switch (node.error()) {
            case platform::FileError::not_found:
                // No file means no saved connection, which is an ordinary result; every other
                // failure of the check is an error.
                return std::optional<StoredProfile>{};
            case platform::FileError::not_private:
                return std::unexpected(Failure{sentences::connection_not_private});
            default:
                return std::unexpected(Failure{sentences::connection_unreadable});
        }
    }
    auto bytes = platform::read_bounded_file(*node, kMaxConnectionBytes);
    if (!bytes) {
        // Text over the limit is refused with the same sentence as text that is not a valid
        // profile.
        if (bytes.error() == platform::FileError::too_large)
            return std::unexpected(Failure{sentences::connection_invalid});
        return std::unexpected(Failure{sentences::connection_unreadable});
    }
    auto profile = read_profile_json(*bytes);
    if (!profile) return std::unexpected(profile.error());
    return std::optional<StoredProfile>{std::move(*profile)};
}

std::expected<void, Failure> save_profile(const std::filesystem::path& private_directory,
                                          const StoredProfile& profile) {
    // A field that is not UTF-8 would be written as text that no JSON reader
    // takes back, and the connection would be lost at the next start.
    for (const std::string* field :
         {&profile.server_url, &profile.workspace_id, &profile.user_id, &profile.device_id})
        if (!unicode::is_valid_utf8(*field))
            return std::unexpected(Failure{sentences::connection_not_saved});
    return write_private(private_directory / kConnectionFile, profile_json(profile));
}

// Empty only when there is no profile file. A profile whose token is missing is an error, not an
// empty result.
std::expected<std::optional<SavedConnection>, Failure> load_saved_connection(
    const std::filesystem::path& private_directory, platform::SecretStore& keyring) {
    auto profile = load_profile(private_directory);
    if (!profile) return std::unexpected(profile.error());
    if (!*profile) return std::optional<SavedConnection>{};
    auto token = (*profile)->load_token(keyring);
    if (!token) return std::unexpected(token.error());
    return std::optional<SavedConnection>{SavedConnection{std::move(**profile), std::move(*token)}};
}

std::expected<void, Failure> keep_connection(const std::filesystem::path& private_directory,
                                             platform::SecretStore& keyring,
                                             const StoredProfile& profile,
                                             std::string_view token,
                                             const std::optional<StoredProfile>& running) {
    auto stored = profile.store_token(keyring, token);
    if (!stored) return stored;
    auto saved = save_profile(private_directory, profile);
    // Without its file the new token is taken back, unless the running connection has the same
    // cache key: both then share one keyring entry, and removing it would take the running
    // connection's token. The cast drops the outcome of the removal, so the caller gets the reason
    // the save failed.
    if (!saved && !(running && running->cache_key() == profile.cache_key()))
        (void)profile.forget_token(keyring);
    return saved;
}

std::expected<void, Failure> forget_connection(platform::SecretStore& keyring,
                                               const StoredProfile& profile) {
    return profile.forget_token(keyring);
}

}  // namespace torvi::profiles
