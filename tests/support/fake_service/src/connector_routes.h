#pragma once
// The agent connector's side of the workspace model: registered sessions, task and group
// bindings with their generations, delivery receipts and group messages. Internal to the fake
// service; every member runs under the model's mutex.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

struct FakeConnector {
    struct Binding {
        std::string id;
        std::string owner;  // the task or the group
        std::string session_id;
        std::int64_t generation = 0;
        std::int64_t plan_version = 1;
        bool active = true;
        nlohmann::json worktree_ids = nlohmann::json::array();
    };

    nlohmann::json sessions = nlohmann::json::array();
    // The current binding of each task and of each group.
    std::map<std::string, Binding> task_bindings;
    std::map<std::string, Binding> group_bindings;
    // Delivery id to the binding generation it was delivered under.
    std::map<std::string, std::int64_t> deliveries;
    std::map<std::string, std::int64_t> group_deliveries;
    nlohmann::json receipts = nlohmann::json::array();
    nlohmann::json group_feedback = nlohmann::json::array();
    // The Authorization header each session was registered with (its device).
    std::map<std::string, std::string> session_authorizations;
    // What "/_fake/link" has shown so far (src/agent_links.h): sessions by id, bindings by id
    // and generation, deliveries made by (binding id, feedback id), receipts by count.
    std::set<std::string> shown_sessions;
    std::set<std::pair<std::string, std::int64_t>> shown_bindings;
    std::set<std::pair<std::string, std::string>> delivered;
    std::size_t shown_receipts = 0;

    // The seed's "bindings" ({"id", "task_id", "session_id", "generation", "active",
    // "worktree_ids"}), "group_bindings" ({"id", "group_id", "session_id", "generation",
    // "plan_version", "active"}), "deliveries" and "group_deliveries" ({"id",
    // "binding_generation"}).
    void seed(const nlohmann::json& seed);
    // One group binding in the seed's form, in place of that group's current one.
    void attach_group_binding(const nlohmann::json& row);

    // POST routes, the key already checked by the idempotency store.
    Reply register_session(const RecordedRequest& request);
    Reply bind(bool group, const RecordedRequest& request);
    Reply receipt(bool group, const RecordedRequest& request);
    Reply feedback(const RecordedRequest& request);
    // GET groups/{g}/context.
    Reply context(const RecordedRequest& request) const;

    // Moves the group binding on behind the client's back.
    void bump_group_binding(const std::string& binding_id);
};

}  // namespace torvi::testing
