// The service's view of one review request: the request, whether it still
// covers its task, its outcome and the decisions that currently count, with
// their tally. Read only from a parsed service reply (json::read_value or
// json::read_tree); words such as "outcome" and "state" are held as text and
// checked by the review client. Plain data: any thread, one writer at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_tasks/reviews/review_request.h"

namespace torvi_tasks::reviews {

struct ReviewCoverage {
    std::string state;
    bool task_version_changed = false;
    bool declared_repository_scope_changed = false;
    std::vector<std::string> affected_repository_ids;

    bool operator==(const ReviewCoverage&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ReviewCoverage;
        return json::fields(json::field("state", &R::state),
                            json::field("task_version_changed", &R::task_version_changed),
                            json::field("declared_repository_scope_changed", &R::declared_repository_scope_changed),
                            json::field("affected_repository_ids", &R::affected_repository_ids));
    }
};

// The decision that currently counts for one reviewer.
struct EffectiveReviewDecision {
    std::string id;
    std::string actor_user_id;
    std::string decision;
    std::int64_t created_sequence = 0;
    std::string created_at;

    bool operator==(const EffectiveReviewDecision&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = EffectiveReviewDecision;
        return json::fields(json::field("id", &R::id), json::field("actor_user_id", &R::actor_user_id),
                            json::field("decision", &R::decision),
                            json::field("created_sequence", &R::created_sequence),
                            json::field("created_at", &R::created_at));
    }
};

struct ReviewDecisionCounts {
    std::uint64_t approve = 0;
    std::uint64_t changes_requested = 0;

    bool operator==(const ReviewDecisionCounts&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("approve", &ReviewDecisionCounts::approve),
                            json::field("changes_requested", &ReviewDecisionCounts::changes_requested));
    }
};

struct ReviewRequestView {
    ReviewRequest request;
    ReviewCoverage coverage;
    std::string outcome;
    std::vector<EffectiveReviewDecision> effective_decisions;
    ReviewDecisionCounts effective_decision_counts;

    bool operator==(const ReviewRequestView&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        using R = ReviewRequestView;
        return json::fields(json::field("request", &R::request), json::field("coverage", &R::coverage),
                            json::field("outcome", &R::outcome),
                            json::field("effective_decisions", &R::effective_decisions),
                            json::field("effective_decision_counts", &R::effective_decision_counts));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewCoverage);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::EffectiveReviewDecision);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewDecisionCounts);
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewRequestView);
