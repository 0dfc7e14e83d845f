/*
 * Turns the connector's current state into events in three passes: sessions, then bindings with
 * their feedback, then receipts. What was already shown is remembered in the FakeConnector itself,
 * so a repeated call emits only what is new since the last one. Sessions go first, so a binding
 * event follows the registration of the session it names. Both kinds of delivery, those inside a
 * binding event and those of later feedback, are made by delivery_for(), which also records them.
 */
#include "agent_links.h"

#include "json_lookups.h"
#include "random_ids.h"

namespace torvi::testing {

using nlohmann::json;

namespace {

// A "queued" delivery of a feedback row to the binding, remembered for its receipts.
json delivery_for(FakeConnector& connector, const FakeConnector::Binding& binding,
                  const json& device, const json& feedback) {
    // The two records serve different ends: deliveries maps the new id to the binding's
    // generation, and delivered marks the row as sent to this binding. The mark leaves out the
    // generation, so a new generation alone does not cause "feedback.updated" for old rows.
    const std::string id = random_uuid();
    connector.deliveries[id] = binding.generation;
    connector.delivered.insert({binding.id, text_of(feedback, "id")});
    return {{"delivery_id", id},
            {"feedback_id", feedback.value("id", json(nullptr))},
            {"feedback_version", feedback.value("version", json(nullptr))},
            {"session_id", binding.session_id},
            {"binding_id", binding.id},
            {"binding_generation", binding.generation},
            {"device_id", device.value("device_id", json(nullptr))},
            {"state", "queued"}};
}

// A comment the binding's own agent posted (an image comment of its agent origin): the service
// delivers teammates' feedback, never an agent's own words back to it.
bool own_comment(const FakeConnector::Binding& binding, const json& feedback) {
    // A missing or null origin yields false, so ordinary feedback is delivered.
    const json origin = feedback.value("image_origin", json::object());
    return origin.is_object() && origin.value("kind", json()) == "agent" &&
           origin.value("binding_id", json()) == binding.id;
}

}  // namespace

json link_agent_connections(const LinkContext& context) {
    FakeConnector& connector = context.connector;
    json events = json::array();
    // Goes from session to Authorization header to device. An unknown step gives an empty object,
    // so callers read null ids instead of failing.
    auto device_of = [&](const std::string& session_id) {
        auto authorization = connector.session_authorizations.find(session_id);
        if (authorization == connector.session_authorizations.end()) return json::object();
        auto device = context.devices.find(authorization->second);
        return device == context.devices.end() ? json::object() : device->second;
    };

    for (const json& session : connector.sessions) {
        const std::string id = text_of(session, "session_id");
        if (!connector.shown_sessions.insert(id).second) continue;
        json data = session;
        data["device_id"] = device_of(id).value("device_id", json(nullptr));
        events.push_back(context.emit("session.registered", std::move(data)));
    }

    for (const bool group : {false, true}) {
        for (const auto& [owner, binding] : group ? connector.group_bindings : connector.task_bindings) {
            const json device = device_of(binding.session_id);
            // The insert both tests and marks. A binding shown at generation 1 is shown again at
            // generation 2, with fresh deliveries of its task's rows.
            if (connector.shown_bindings.insert({binding.id, binding.generation}).second) {
                json deliveries = json::array();
                if (!group)
                    for (const json& row : context.feedback)
                        if (text_of(row, "task_id") == owner && !own_comment(binding, row))
                            deliveries.push_back(delivery_for(connector, binding, device, row));
                json data = {{"binding_id", binding.id},
                             {group ? "group_id" : "task_id", owner},
                             {"session_id", binding.session_id},
                             {"generation", binding.generation},
                             {"active", binding.active},
                             {"worktree_ids", binding.worktree_ids},
                             {"deliveries", std::move(deliveries)}};
                if (group) data["owner_user_id"] = device.value("user_id", json(nullptr));
                events.push_back(
                    context.emit(group ? "group.binding.changed" : "binding.changed", std::move(data)));
                // The rows present now went out inside the binding event, so the pass for later
                // feedback is skipped.
                continue;
            }
            if (group || !binding.active) continue;
            // Feedback added to the bound task since the binding was shown.
            for (const json& row : context.feedback) {
                if (text_of(row, "task_id") != owner || own_comment(binding, row) ||
                    connector.delivered.contains({binding.id, text_of(row, "id")}))
                    continue;
                // The event names the row as feedback_id, so the row's own id and workspace_id are
                // dropped from the copy.
                json data = row;
                data.erase("id");
                data.erase("workspace_id");
                data["feedback_id"] = row.value("id", json(nullptr));
                data["delivery"] = delivery_for(connector, binding, device, row);
                events.push_back(context.emit("feedback.updated", std::move(data)));
            }
        }
    }

    // The counter is a position in the receipts list: with 5 receipts and 3 shown, indexes 3 and 4
    // are emitted and it ends at 5. It advances after the emit, so an exception there leaves that
    // receipt pending.
    for (; connector.shown_receipts < connector.receipts.size(); ++connector.shown_receipts) {
        const json& receipt = connector.receipts[connector.shown_receipts];
        const std::string state = text_of(receipt.value("body", json::object()), "state");
        json data = {{"delivery_id", receipt.value("delivery_id", json(nullptr))}, {"state", state}};
        // The group flag is tested first, so a group receipt keeps one event type whatever its
        // state; the state still travels in the data.
        const std::string type = receipt.value("group", false) ? "group.delivery.changed"
                                 : state == "acknowledged"     ? "delivery.acknowledged"
                                                               : "delivery.provided";
        events.push_back(context.emit(type, std::move(data)));
    }
    return events;
}

}  // namespace torvi::testing
