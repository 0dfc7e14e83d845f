#pragma once
// The desktop application's start-up and ordered shutdown: the setup step that creates the
// private data directory, binds the control server and creates the desktop state, the three
// background tasks it starts, the handling of exit requests and the shutdown that stops every
// part in order.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "torvi/control/server.h"
#include "torvi/platform/async.h"
#include "torvi/shell/app.h"
#include "torvi/shell/connection.h"

namespace torvi::shell {

// A setup step that failed: its sentence, and the system's error behind it when the control
// server's folder could not be written (a full disk, a read-only folder).
struct SetupFailure {
    std::string sentence;
    std::error_code cause;
};

// The setup step, on the main thread, once: protects the data directory (mode 0700), binds
// the control server at "control/endpoint.json" inside it (waiting for the bind), creates the
// desktop state and sets it on `app`, then starts the control server's loop and the review
// watcher (their handles kept in the state's slots) and the restore task. `start_view` (see
// `start_view` in connection.h), when given, is the state's view until the restore has read the
// saved workspace, so that no `get_state` answers a saved workspace as disconnected. The first
// failing step's sentence is the result; nothing it created is cleaned up.
std::expected<void, SetupFailure> setup(const AppHandle& app,
                                        const std::filesystem::path& data_directory,
                                        std::optional<torvi_client::ClientView> start_view = {});

// An exit request, on the main thread: the first one sets `shutting_down`, ends every keyring
// call still waiting (`SecretStore::close`), starts `shutdown` and is held (true); any later
// one, or one before the setup step succeeded, goes ahead.
bool hold_exit_request(const AppHandle& app);

// Stops, each step awaited: the control server's loop, the review watcher, the connection's
// state forwarder, its agent forwarder, its engine and its coordinator; then asks the application to exit with status 0.
// Slot and connection locks are held only while handles are taken out.
platform::Task<void> shutdown(AppHandle app);

// Answers the requests of the control server.
torvi_control::Handler control_handler(AppHandle app);

}  // namespace torvi::shell
