#pragma once
// The saved connection of this device: `connection.json` in the private
// directory, and the blocking sequences the desktop shell runs around it on
// its worker threads. No state of their own; the shell serialises the
// connection changes that use them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi/app/failure.h"
#include "torvi/platform/secret_store.h"
#include "torvi/profiles/stored_profile.h"

namespace torvi::profiles {

inline constexpr std::string_view kConnectionFile = "connection.json";
// The largest `connection.json` accepted.
inline constexpr std::size_t kMaxConnectionBytes = 8192;

// The saved profile, or nullopt when nothing is saved. Field values are not
// checked here; opening the coordinator checks them.
std::expected<std::optional<StoredProfile>, Failure> load_profile(
    const std::filesystem::path& private_directory);

std::expected<void, Failure> save_profile(const std::filesystem::path& private_directory,
                                          const StoredProfile& profile);

// What start-up restores before it opens the coordinator.
struct SavedConnection {
    StoredProfile profile;
    std::string token;
};

// Start-up: the saved profile and its token, or nullopt when nothing is saved.
std::expected<std::optional<SavedConnection>, Failure> load_saved_connection(
    const std::filesystem::path& private_directory, platform::SecretStore& keyring);

// After a new coordinator has authenticated: the token into the keyring
// first, then, only if that worked, the profile into `connection.json`. When
// the profile cannot be written the token just stored is forgotten again, so
// no token stays behind that no saved connection names; unless `running` (the
// connection still in use) has the same cache key, since its connection still
// needs that item.
std::expected<void, Failure> keep_connection(const std::filesystem::path& private_directory,
                                             platform::SecretStore& keyring,
                                             const StoredProfile& profile,
                                             std::string_view token,
                                             const std::optional<StoredProfile>& running);

// After the shell removed `connection.json`: the token out of the keyring.
std::expected<void, Failure> forget_connection(platform::SecretStore& keyring,
                                               const StoredProfile& profile);

}  // namespace torvi::profiles
