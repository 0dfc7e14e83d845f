/*
 * Assembles the view of agent connections from the connections, the saved launches and an optional
 * error. A launch is shown while a connection with its id exists and is not in a closed state;
 * launches without one are left out.
 */
#include "torvi/agent_connections/view.h"

#include <algorithm>
#include <utility>

#include "torvi_bridge/agent/texts.h"

namespace torvi::agent_connections {

// A connection in "error" may still be repaired from its launch; the other
// final states never come back.
bool keeps_launch(const torvi_connectors::ConnectionView& connection) {
    return connection.state != "stale" && connection.state != "revoked" &&
           connection.state != "expired";
}

AgentConnectionsView sanitized_view(std::vector<torvi_connectors::ConnectionView> connections,
                                    const std::vector<PreparedLaunch>& launches,
                                    std::optional<std::string> error) {
    AgentConnectionsView view;
    view.setup_instructions = std::string(torvi_bridge::agent::setup_guide);
    for (const auto& launch : launches) {
        const bool shown = std::any_of(connections.begin(), connections.end(), [&](const auto& c) {
            return c.id == launch.connection_id && keeps_launch(c);
        });
        if (!shown) continue;
        PreparedLaunch copy = launch;
        // Instructions stored with a launch are replaced by the current setup guide, so old text
        // is not shown.
        copy.agent_instructions = view.setup_instructions;
        view.launches.push_back(std::move(copy));
    }
    // The single launch is a copy of the last one kept and stays unset when none is.
    if (!view.launches.empty()) view.launch = view.launches.back();
    // Moved only after the loop, which still searches this list.
    view.connections = std::move(connections);
    view.error = std::move(error);
    return view;
}

}  // namespace torvi::agent_connections
