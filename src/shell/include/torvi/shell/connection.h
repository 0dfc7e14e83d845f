#pragma once
// The workspace connection's lifecycle: opening a coordinator on its cache database, replacing
// the active connection, restoring the saved one at start-up, and the connect, disconnect and
// retry commands.
//
// Every keyring, file and database-opening step runs as one blocking job with its fallback
// sentence, never on a runtime thread or the main thread. The active connection's lock is held
// only while handles are taken out or installed; the old connection is stopped with it
// released. Tasks of the asynchronous runtime unless marked otherwise.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/profiles/stored_profile.h"
#include "torvi/shell/app.h"
#include "torvi/shell/desktop_state.h"
#include "torvi_client/coordinator.h"

namespace torvi::shell {

// The coordinator of `profile` on "<cache key>.sqlite" in the private directory, or the
// opening's sentence unchanged. Blocking: run it in a job.
std::expected<torvi_client::Coordinator, std::string> open_coordinator(
    const std::filesystem::path& private_directory, const profiles::StoredProfile& profile,
    std::string token);

// The handles of a running connection, in the one order every connection is stopped in.
struct ConnectionHandles {
    TaskSlot state_forwarder;
    TaskSlot agent_forwarder;
    std::optional<torvi_connectors::Engine> engine;
    std::optional<torvi_client::Coordinator> coordinator;
};

// Takes the four handles out of the connection, leaving those members empty. Call under its
// lock.
ConnectionHandles take_handles(ActiveConnection& connection);

// Stops, each step awaited: the state forwarder, the agent forwarder, the engine, the
// coordinator; an absent one is skipped.
platform::Task<void> stop_connection(ConnectionHandles handles);

// The profile's connector directory: "connectors/<cache key>" below the private directory.
std::filesystem::path connector_directory(const std::filesystem::path& private_directory,
                                          const profiles::StoredProfile& profile);

// Stores the token and then writes "connection.json", in one job; a token stored before a
// failed profile write is forgotten unless the running connection uses it.
platform::Task<std::expected<void, std::string>> save_connection(DesktopState& state,
                                                                 profiles::StoredProfile profile,
                                                                 std::string token);

// Makes `coordinator` the active connection: subscribes to it, takes the old connection out
// and stops it (`stop_connection`), opens the profile's connector engine and reads its saved
// launches in one job, starts the engine's bridge listener, installs everything with the
// state forwarder (and, with an engine, the agent forwarder) in one section, starts the sync
// worker and publishes the agent view. An engine that cannot be opened, loaded or started
// leaves the connection up without it and its sentence as the connector failure. The caller
// holds the operation lock. It has no failure of its own.
platform::Task<void> replace_connection(AppHandle app, DesktopState& state,
                                        profiles::StoredProfile profile,
                                        torvi_client::Coordinator coordinator);

// What the window shows of the saved workspace before its restore has read anything more: its
// bare identity under "connecting", from "connection.json" alone (no keyring, cache or
// service); none when nothing is saved or the file does not read, which the restore then
// reports. Blocking (one small file): the desktop's start reads it before the page loads.
std::optional<torvi_client::ClientView> start_view(const std::filesystem::path& private_directory);

// Reopens the saved workspace under the operation lock, held to the end: from its cache and
// without authenticating first (the sync worker does), so it also opens offline. A failure
// becomes the connection error and is published. A keyring that stays locked (its unlock
// prompt dismissed) or does not answer keeps the profile, without a coordinator, with its
// cached view and "Torvi could not access the system keyring.", published. A start view the
// setup step showed for a file that has gone meanwhile goes too, published. In every outcome
// the invitation inbox is then marked ready. Spawned once by the setup step.
platform::Task<void> restore(AppHandle app);

// The `connect_workspace` command: the credential file from the picker, the service URL
// trimmed of white space and trailing "/", a new coordinator authenticated, its token and
// profile saved, then the replacement; answers the client view's JSON text. Nothing of the
// running connection is touched before the replacement.
platform::Task<std::expected<std::string, std::string>> connect_workspace(AppHandle app,
                                                                          std::string server_url);

// The `disconnect_workspace` command: empties the connector members, stops the active
// connection, deletes "connection.json" and forgets the device token; the cache database and
// the connector directory stay. Publishes the client view, then the agent view. Answers the client view's JSON text.
platform::Task<std::expected<std::string, std::string>> disconnect_workspace(AppHandle app);

// The `retry_sync` command: the coordinator's retry; answers its own view's JSON text. While
// the saved workspace waits for the keyring, the keyring is asked again (and so prompts again)
// and the outcome settled as at start-up; answers the client view's JSON text.
platform::Task<std::expected<std::string, std::string>> retry_sync(AppHandle app);

}  // namespace torvi::shell
