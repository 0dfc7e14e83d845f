/*
 * Turns changes of the client state and of the agent connections into app events. Each forwarder
 * publishes once at the start, then waits for a change and publishes again, until changed()
 * answers false.
 */
#include "torvi/shell/publication.h"

#include <utility>

#include "torvi/shell/desktop_state.h"
#include "torvi/shell/encode.h"

namespace torvi::shell {

void publish(App& app, const torvi_client::ClientView& view) {
    auto text = encode(view);
    // A view that cannot be encoded is skipped, and the forwarder carries on.
    if (!text) return;
    app.emit(state_event, std::move(*text));
}

platform::Task<void> stop_forwarder(platform::TaskHandle task) {
    (void)co_await task.stop();
}

platform::Task<void> forward_state(AppHandle app,
                                   platform::WatchReceiver<torvi_client::SharedView> changes) {
    for (;;) {
        const torvi_client::SharedView current = changes.take();
        // The watched value may be null, in which case there is nothing to publish yet.
        if (current) publish(*app, *current);
        const bool changed = co_await changes.changed();
        if (!changed) co_return;
    }
}

platform::Task<void> publish_agents(App& app) {
    const agent_connections::AgentConnectionsView view = co_await app.state().agent_view();
    auto text = encode(view);
    if (!text) co_return;
    app.emit(connections_event, std::move(*text));
}

platform::Task<void> forward_agents(
    AppHandle app, platform::WatchReceiver<std::vector<torvi_connectors::ConnectionView>> changes) {
    for (;;) {
        (void)changes.take();
        // The taken value is not used: publish_agents asks the state for its own, combined view.
        co_await publish_agents(*app);
        const bool changed = co_await changes.changed();
        if (!changed) co_return;
    }
}

}  // namespace torvi::shell
