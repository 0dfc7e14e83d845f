// A feedback thread's resolution as the workspace service reports it: one
// recorded change (resolved or reopened) and the thread's current state with
// its latest change, if any. Read only from a parsed service reply
// (json::read_value or json::read_tree). Plain data: any thread, one writer at
// a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct ThreadResolutionEvent {
    std::string id;
    std::string workspace_id;
    std::string feedback_id;
    std::int64_t feedback_version = 0;
    std::int64_t resolution_version = 0;
    nlohmann::json feedback_snapshot;  // any JSON value, null included; required
    bool resolved = false;
    std::optional<std::string> note;
    std::string actor_user_id;
    std::string actor_device_id;
    std::string actor_role;
    std::string credential_class;
    std::int64_t created_sequence = 0;
    std::string created_at;

    bool operator==(const ThreadResolutionEvent&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ThreadResolutionEvent;
        return json::fields(json::field("id", &R::id), json::field("workspace_id", &R::workspace_id),
                            json::field("feedback_id", &R::feedback_id),
                            json::field("feedback_version", &R::feedback_version),
                            json::field("resolution_version", &R::resolution_version),
                            json::field("feedback_snapshot", &R::feedback_snapshot),
                            json::field("resolved", &R::resolved), json::field("note", &R::note),
                            json::field("actor_user_id", &R::actor_user_id),
                            json::field("actor_device_id", &R::actor_device_id),
                            json::field("actor_role", &R::actor_role),
                            json::field("credential_class", &R::credential_class),
                            json::field("created_sequence", &R::created_sequence),
                            json::field("created_at", &R::created_at));
    }
};

struct ThreadResolution {
    std::string feedback_id;
    std::int64_t feedback_version = 0;
    std::int64_t resolution_version = 0;
    bool resolved = false;
    std::optional<ThreadResolutionEvent> latest;  // absent when the thread never changed

    bool operator==(const ThreadResolution&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ThreadResolution;
        return json::fields(json::field("feedback_id", &R::feedback_id),
                            json::field("feedback_version", &R::feedback_version),
                            json::field("resolution_version", &R::resolution_version),
                            json::field("resolved", &R::resolved), json::field("latest", &R::latest));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ThreadResolutionEvent);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ThreadResolution);
