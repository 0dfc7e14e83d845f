#pragma once
// Every sentence that the connector engine shows, in one table so that tests
// can compare each exactly. Later operations add theirs here. Constants; any
// thread.

#include <string_view>

namespace torvi_connectors::sentences {

// The store, the private directories and files.
inline constexpr std::string_view storage = "Private connector storage could not be read or saved.";
inline constexpr std::string_view other_profile =
    "This connector cache belongs to a different profile.";
inline constexpr std::string_view capacity =
    "Local connector capacity reached. Resolve pending receipts or disconnect unused "
    "connections.";

// Connections and deliveries.
inline constexpr std::string_view not_authorized =
    "This connection or delivery is no longer authorized.";
inline constexpr std::string_view access_revoked = "Workspace access is no longer authorized.";
inline constexpr std::string_view expired = "Connection expired. Prepare a new connection.";
inline constexpr std::string_view stale =
    "The assignment or feedback version is stale. Prepare a new connection.";

// The bridge channel and its operations.
inline constexpr std::string_view listener = "Private connector listener could not start.";
inline constexpr std::string_view invalid_request = "Invalid connector request.";
inline constexpr std::string_view history_full =
    "This connection's feedback history is at capacity. Sync any pending receipts, then "
    "prepare a replacement connection.";
inline constexpr std::string_view context_unavailable =
    "Current code review context is unavailable. Refresh the connection and retry.";
inline constexpr std::string_view image_unavailable =
    "Image evidence is unavailable. Reconnect the assigned task and retry the same operation "
    "identity.";
// Preparing and disconnecting connections.
inline constexpr std::string_view session_folder =
    "The session folder must contain a selected repository or be inside one.";
inline constexpr std::string_view worktree_scope =
    "A conversation must retain its registered worktree scope when changing destination.";
inline constexpr std::string_view active_destination =
    "This conversation has an active destination. Explicitly replace its exact connection.";
inline constexpr std::string_view active_connection =
    "The conversation or destination has an active connection. Explicitly replace its exact "
    "connection.";
inline constexpr std::string_view disconnected = "Disconnected on this device.";

// Synchronisation with the workspace service.
inline constexpr std::string_view other_destination =
    "This conversation has another active destination. Select its existing connection to move "
    "it.";
inline constexpr std::string_view replaced = "Replaced by a new local connection.";

}  // namespace torvi_connectors::sentences
