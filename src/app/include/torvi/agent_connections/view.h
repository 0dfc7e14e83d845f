#pragma once
// `AgentConnectionsView`: the agent connections as the interface and the
// agents see them, with the saved launches of live connections and the setup
// text. Its text form (json::to_text, keys in declaration order) is what the
// "torvi://connections" event carries; its value form (json::to_value,
// sorted keys) what control replies carry. Plain value; pure functions: any
// thread.

#include <optional>
#include <string>
#include <vector>

#include "torvi/agent_connections/launches.h"
#include "torvi/json/record.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_connectors/records.h"

namespace torvi::agent_connections {

struct AgentConnectionsView {
    std::optional<torvi_bridge::agent::ProfileIdentity> profile;
    std::vector<torvi_connectors::ConnectionView> connections;
    std::optional<PreparedLaunch> launch;  // the last of `launches`
    std::vector<PreparedLaunch> launches;
    std::optional<std::string> error;
    std::string setup_instructions;

    bool operator==(const AgentConnectionsView&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using V = AgentConnectionsView;
        return json::fields(json::field("profile", &V::profile),
                            json::field("connections", &V::connections),
                            json::field("launch", &V::launch), json::field("launches", &V::launches),
                            json::field("error", &V::error),
                            json::field("setup_instructions", &V::setup_instructions))
            .named("AgentConnectionsView");
    }
};

// True when a connection in this state keeps its saved launch: every state but "stale",
// "revoked" and "expired" ("error" keeps its launch).
bool keeps_launch(const torvi_connectors::ConnectionView& connection);

// The view of these connections without a profile (the caller fills it):
// the saved launches, in saved order, of listed connections that are not
// "stale", "revoked" or "expired" ("error" keeps its launch), each with the
// setup text as its agent instructions; the last of them as `launch`.
AgentConnectionsView sanitized_view(std::vector<torvi_connectors::ConnectionView> connections,
                                    const std::vector<PreparedLaunch>& launches,
                                    std::optional<std::string> error);

}  // namespace torvi::agent_connections

// Compiled once, in src/app/src/agent_connections/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi::agent_connections::AgentConnectionsView);
