#pragma once
// The review client's JSON text: the one reader of review JSON, stored or
// received, the writer of what the review tables store and compare, and the
// UUID check of a service value. Pure functions: any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
// Complete, not declared: every call of `encode` weighs converting its argument to a source.
#include "torvi_client/reviews/review_source.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi_client::reviews {

// The value of a strict JSON text (valid UTF-8, at most `json::max_depth`
// levels), or none when the text is not one or repeats a member of an object
// at any depth. Callers choose the sentence: stored text that fails is a
// cache failure, a reply that fails is unsupported data.
std::optional<nlohmann::json> parse_json(std::string_view text);

// The text form of a record: compact, fields in declaration order, absent
// optionals as null; a receipt's text has its keys sorted. The same record
// always gives the same bytes, which is what lookups compare. A writer
// failure gives the cache sentence.
std::expected<std::string, ClientError> encode(const nlohmann::json& receipt);
std::expected<std::string, ClientError> encode(const torvi_tasks::reviews::ReviewMutation& request);
std::expected<std::string, ClientError> encode(const torvi_tasks::reviews::ReviewQuery& query);
std::expected<std::string, ClientError> encode(const ReviewSource& source);

// Nothing when the value is a JSON string in one of the four UUID text forms
// (accepted as it is, never rewritten); else "The workspace service returned
// unsupported data.".
std::expected<void, ClientError> uuid(const nlohmann::json& value);

}  // namespace torvi_client::reviews
