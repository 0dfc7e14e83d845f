// The request that binds a registered agent session to a task group, and the
// earlier binding it replaces. Plain values: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "torvi/json/record.h"

namespace torvi_tasks::groups {

struct BindingPredecessor {
    std::string kind;  // "task" or "group" as the workspace view shows it; any text reads
    std::string binding_id;
    std::int64_t generation = 0;

    bool operator==(const BindingPredecessor&) const = default;

    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("kind", &BindingPredecessor::kind),
                            json::field("binding_id", &BindingPredecessor::binding_id),
                            json::field("generation", &BindingPredecessor::generation));
    }
};

struct BindGroupSession {
    std::string session_id;
    std::vector<std::string> worktree_ids;
    std::int64_t expected_generation = 0;
    std::optional<BindingPredecessor> predecessor;

    bool operator==(const BindGroupSession&) const = default;

    // Only the value form is written (a missing predecessor as null); the
    // request is never read.
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("session_id", &BindGroupSession::session_id),
                            json::field("worktree_ids", &BindGroupSession::worktree_ids),
                            json::field("expected_generation", &BindGroupSession::expected_generation),
                            json::field("predecessor", &BindGroupSession::predecessor));
    }
};

}  // namespace torvi_tasks::groups

// Compiled once, in torvi-tasks/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::groups::BindingPredecessor);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::groups::BindGroupSession);
