#pragma once
// The task lifecycle routes of the workspace model: task edits, exact task revisions and the
// member list. Internal to the fake service; each runs under the model's mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/testing/fake_service.h"

namespace torvi::testing {

// What the routes read and change of the model, its mutex held.
struct LifecycleRows {
    // The current row lists ("tasks", "bindings", ...).
    std::map<std::string, nlohmann::json>& lists;
    // The snapshot as it stood at each cursor: every revision a task row has had.
    const std::map<std::int64_t, nlohmann::json>& history;
    // Logs an event and lets the rows follow it; returns the event.
    std::function<nlohmann::json(const std::string& type, nlohmann::json data)> append;
};

// POST tasks/{t}/edit, the key already checked by the idempotency store.
Reply edit_task(LifecycleRows rows, const RecordedRequest& request);
// GET tasks/{t}/revisions/{v}.
Reply task_revision(LifecycleRows rows, const RecordedRequest& request);
// GET members: the seeded members, or `count` of them (made-up ones after the seeded).
Reply members(const nlohmann::json& seeded, std::optional<std::size_t> count);

}  // namespace torvi::testing
