// The checkpoint that a review requester takes to be one scope repository's
// current head. "checkpoint_id" is a required member whose value may be null
// (no published checkpoint yet); an empty text is present, not absent.
// Plain data: any thread, one writer at a time.
#pragma once

#include <optional>
#include <string>

#include "torvi/json/record.h"

namespace torvi_tasks::reviews {

struct ReviewExpectedHead {
    std::string repository_id;
    std::optional<std::string> checkpoint_id;

    // Byte for byte, an absent checkpoint equal only to an absent one; the
    // review client confirms a request's heads with it.
    bool operator==(const ReviewExpectedHead&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(
            json::field("repository_id", &ReviewExpectedHead::repository_id),
            json::nullable_field("checkpoint_id", &ReviewExpectedHead::checkpoint_id));
    }
};

}  // namespace torvi_tasks::reviews

// Compiled once, in torvi-tasks/src/reviews/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_tasks::reviews::ReviewExpectedHead);
