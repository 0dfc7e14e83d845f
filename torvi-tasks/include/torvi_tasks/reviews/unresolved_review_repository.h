// A repository key that a task declares and that has no shared repository in
// the workspace, with the requester's reason. Carried by a review request and
// echoed byte for byte by the service's stored request; never rewritten.
// Plain data: any thread, one writer at a time.
#pragma once

#include <string>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct UnresolvedReviewRepository {
    std::string repository_key;
    std::string reason;

    bool operator==(const UnresolvedReviewRepository&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("repository_key", &UnresolvedReviewRepository::repository_key),
            json::field("reason", &UnresolvedReviewRepository::reason));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::UnresolvedReviewRepository);
