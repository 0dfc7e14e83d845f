// Review queries: "review_query" {"query"} (the cached query result's value form) and
// "invalidate_reviews" (null).
#include <string>

#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi::workspace_ops::review_queries {
namespace {

// A missing query and an unreadable one get the same bad-arguments error before anything is asked.
// The query is moved into the call, which blocks until the result is there.
Outcome review_query(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    auto given = arguments.find("query");
    if (given == arguments.end()) return std::unexpected(std::string(kBadArguments));
    auto query = json::read_value<torvi_tasks::reviews::ReviewQuery>(*given);
    if (!query) return std::unexpected(std::string(kBadArguments));
    auto result = runtime().block_on(coordinator.review_query(std::move(*query)));
    if (!result) return std::unexpected(result.error().sentence());
    return json::dump(*result);
}

// Reads no arguments and does not block. The result is scoped to the if statement because only its
// error is needed; success carries no value and is answered as null.
Outcome invalidate_reviews(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    if (auto done = coordinator.invalidate_reviews(); !done)
        return std::unexpected(done.error().sentence());
    return std::string("null");
}

// Makes both handlers reachable under their quoted names.
const Register query("review_query", &review_query);
const Register invalidate("invalidate_reviews", &invalidate_reviews);

}  // namespace
}  // namespace torvi::workspace_ops::review_queries
