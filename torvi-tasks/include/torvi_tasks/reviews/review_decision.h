// One review decision as the workspace service recorded it, read only from a
// parsed service reply (json::read_value or json::read_tree). "decision" is
// held as text; the review client accepts only its two words.
// Plain data: any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct ReviewDecision {
    std::string id;
    std::string workspace_id;
    std::string request_id;
    std::string decision;
    std::optional<std::string> note;
    std::optional<std::string> previous_decision_id;  // absent when it replaces none
    std::string coverage_hash;
    std::string actor_user_id;
    std::string actor_device_id;
    std::string actor_role;
    std::string credential_class;
    std::int64_t created_sequence = 0;
    std::string created_at;

    bool operator==(const ReviewDecision&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ReviewDecision;
        return json::fields(json::field("id", &R::id), json::field("workspace_id", &R::workspace_id),
                            json::field("request_id", &R::request_id), json::field("decision", &R::decision),
                            json::field("note", &R::note),
                            json::field("previous_decision_id", &R::previous_decision_id),
                            json::field("coverage_hash", &R::coverage_hash),
                            json::field("actor_user_id", &R::actor_user_id),
                            json::field("actor_device_id", &R::actor_device_id),
                            json::field("actor_role", &R::actor_role),
                            json::field("credential_class", &R::credential_class),
                            json::field("created_sequence", &R::created_sequence),
                            json::field("created_at", &R::created_at));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewDecision);
