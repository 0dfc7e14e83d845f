// A request for review of a task as the workspace service recorded it, read
// only from a parsed service reply (json::read_value or json::read_tree). The
// reader checks shape alone: identifiers, words and agreement with what the
// device sent are the review client's to check.
// Plain data: any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/review_expected_head.h"
#include "torvi_tasks/reviews/review_scope_entry.h"
#include "torvi_tasks/reviews/unresolved_review_repository.h"

namespace torvi_tasks::reviews {

struct ReviewRequest {
    std::string id;
    std::string workspace_id;
    std::string task_id;
    std::int64_t task_version = 0;
    nlohmann::json task_snapshot;  // any JSON value, null included; required
    std::vector<std::string> declared_repository_keys;
    std::vector<ReviewScopeEntry> repository_scope;
    std::vector<UnresolvedReviewRepository> unresolved_repository_keys;
    std::vector<ReviewExpectedHead> expected_heads;
    std::string coverage_hash;
    std::string actor_user_id;
    std::string actor_device_id;
    std::string actor_role;
    std::string credential_class;
    std::int64_t created_sequence = 0;
    std::string created_at;

    bool operator==(const ReviewRequest&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ReviewRequest;
        return json::fields(json::field("id", &R::id), json::field("workspace_id", &R::workspace_id),
                            json::field("task_id", &R::task_id), json::field("task_version", &R::task_version),
                            json::field("task_snapshot", &R::task_snapshot),
                            json::field("declared_repository_keys", &R::declared_repository_keys),
                            json::field("repository_scope", &R::repository_scope),
                            json::field("unresolved_repository_keys", &R::unresolved_repository_keys),
                            json::field("expected_heads", &R::expected_heads),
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
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewRequest);
