#pragma once
// Views pushed to the window and the change forwarder that keeps it current. Every
// publication carries the whole view; a failed emission, or a view that cannot be written, is
// dropped. Tasks of the asynchronous runtime unless marked otherwise.

#include <string_view>
#include <vector>

#include "torvi/platform/async.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/watch.h"
#include "torvi/shell/app.h"
#include "torvi_client/client_view.h"
#include "torvi_connectors/records.h"

namespace torvi::shell {

inline constexpr std::string_view state_event = "torvi://state";
inline constexpr std::string_view connections_event = "torvi://connections";

// Emits "torvi://state" with the view to the window "main". Synchronous; never waits.
void publish(App& app, const torvi_client::ClientView& view);

// Stops the task and waits until it has ended; its outcome is ignored.
platform::Task<void> stop_forwarder(platform::TaskHandle task);

// Publishes the coordinator's current view at once, then again after each change (changes
// that arrive during a publication lead to one further publication); ends, without
// publishing, when the coordinator's sender is gone. The view is published as the coordinator
// sent it, without the connection failure that `view` adds.
platform::Task<void> forward_state(AppHandle app,
                                   platform::WatchReceiver<torvi_client::SharedView> changes);

// Builds the desktop state's agent view and emits it as "torvi://connections". Takes the
// active connection's lock briefly, no other.
platform::Task<void> publish_agents(App& app);

// Publishes the agent view at once, then again after each change of the engine's connections
// (rebuilt from the desktop state each time, so it carries the current launches, connector
// failure and profile); ends when the engine's sender is gone.
platform::Task<void> forward_agents(
    AppHandle app, platform::WatchReceiver<std::vector<torvi_connectors::ConnectionView>> changes);

}  // namespace torvi::shell
