#pragma once
// Every sentence that the application library shows the user, in one table so
// that the wording stays consistent and tests can compare each exactly.
// Sentences that would name another platform's keychain or machine say "the
// system keyring" and "this computer". Constants; any thread.

#include <string_view>

namespace torvi::sentences {

// The stored profile and its device token.
inline constexpr std::string_view keyring_unreachable = "Torvi could not access the system keyring.";
inline constexpr std::string_view token_not_saved =
    "The device credential could not be saved to the system keyring.";
inline constexpr std::string_view token_missing =
    "Import your device credential again to reconnect this computer.";
inline constexpr std::string_view token_not_removed =
    "Torvi disconnected, but the system keyring could not remove the saved credential.";

// Private files and the saved connection.
inline constexpr std::string_view directory_not_created =
    "Torvi could not create its local data directory.";
inline constexpr std::string_view directory_not_protected =
    "Torvi could not protect its local data directory.";
inline constexpr std::string_view settings_not_saved = "Torvi could not save local settings.";
inline constexpr std::string_view connection_unreadable = "Torvi could not read its saved connection.";
inline constexpr std::string_view connection_invalid =
    "The saved connection is invalid. Import a device credential again.";
inline constexpr std::string_view connection_not_saved = "Torvi could not save its connection.";

// The device credential file. The bounded read reports a failed open, a
// failed inspection and a failed read alike, so all three say "opened".
inline constexpr std::string_view credential_not_opened = "The credential file could not be opened.";
inline constexpr std::string_view credential_not_regular = "Choose a regular credential file.";
inline constexpr std::string_view credential_invalid =
    "Choose a valid Torvi device credential file.";
inline constexpr std::string_view credential_expired =
    "This device credential has expired. Request a new one.";

// The identity checks of workspace-scoped commands and operations.
inline constexpr std::string_view identity_changed =
    "The workspace identity changed. Read status again before changing workspace state.";

}  // namespace torvi::sentences
