#pragma once
// "/_fake/link": the events a workspace service sends while an agent connection comes up and
// takes feedback, emitted by hand. The connector routes only answer the client's requests; this
// shows their outcome to every client, so that a connection reaches "linked" and its feedback
// is delivered. Internal to the fake service; runs under the model's mutex.

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "connector_routes.h"

namespace torvi::testing {

struct LinkContext {
    FakeConnector& connector;
    // The model's feedback rows, a copy: the events emitted change the model's own.
    nlohmann::json feedback;
    // Each session's device as {"device_id", "user_id"}, by its Authorization header.
    const std::map<std::string, nlohmann::json>& devices;
    // Logs one event (the model's `append_locked`) and returns it.
    std::function<nlohmann::json(const std::string& type, nlohmann::json data)> emit;
};

// Emits, once each: "session.registered" for each registered session (with its device),
// "binding.changed" or "group.binding.changed" for each current binding at each of its
// generations, with a "queued" delivery of each feedback row of its task, "feedback.updated"
// with a delivery for a feedback row added to a bound task since (never one of a comment the
// binding's own agent posted), and "delivery.provided",
// "delivery.acknowledged" or "group.delivery.changed" for each receipt received since. Returns the
// events, in order.
nlohmann::json link_agent_connections(const LinkContext& context);

}  // namespace torvi::testing
