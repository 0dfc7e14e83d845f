// A message from the user to the agent session bound to a task group.
// Plain value: any thread. It has no check of its own; the sender checks it.
#pragma once

#include <cstdint>
#include <string>

#include "torvi/json/record.h"

namespace torvi_tasks::groups {

struct GroupFeedback {
    std::string group_id;
    std::int64_t plan_version = 0;
    std::string binding_id;
    std::int64_t binding_generation = 0;
    std::string body;

    bool operator==(const GroupFeedback&) const = default;

    // Only the text form is written; read from a command's arguments.
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("group_id", &GroupFeedback::group_id),
                            json::field("plan_version", &GroupFeedback::plan_version),
                            json::field("binding_id", &GroupFeedback::binding_id),
                            json::field("binding_generation", &GroupFeedback::binding_generation),
                            json::field("body", &GroupFeedback::body));
    }
};

}  // namespace torvi_tasks::groups

// Compiled once, in torvi-tasks/src/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::groups::GroupFeedback);
