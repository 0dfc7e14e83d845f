// Review queries: the service's answer checked and kept as the newest cached reply of its
// query, or, when the service is out of reach, the cached reply marked stale.
#include <string>
#include <utility>
#include <variant>

#include "../failures.h"
#include "../reading.h"
#include "torvi/json/record.h"
#include "torvi_client/cached_query_result.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/reviews/checks.h"
#include "torvi_client/reviews/query_cache.h"
#include "torvi_client/reviews/service.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::Task;
using torvi_tasks::reviews::ReviewQuery;

// The answer's value form with the data moved in, not copied: a checkpoint reply is half a
// megabyte, and the offline answer is read on every screen while the service is away.
json answer_value(CachedQueryResult result) {
    json value = json::object();
    value["data"] = result.data ? std::move(*result.data) : json(nullptr);
    value["error"] = result.error ? json(std::move(*result.error)) : json(nullptr);
    value["stale"] = result.stale;
    return value;
}

Task<std::expected<json, ClientError>> fetch_review_query(Coordinator self,
                                                          const ReviewQuery& query) {
    auto reply = co_await self.review_post(std::string(reviews::kQueryPath), std::nullopt, query);
    if (!reply) co_return std::unexpected(reply.error().error());
    if (auto checked = reviews::validate_query(query, *reply, self.inner().profile.workspace_id);
        !checked)
        co_return std::unexpected(checked.error());
    // Services that record decisions say which task version the heads belong to.
    if (std::holds_alternative<ReviewQuery::Heads>(query.kind) &&
        self.view()->review_decision_version != 0 &&
        !(reply->is_object() && reply->contains("task")))
        co_return failure(sentences::unsupported_data);
    co_return std::move(*reply);
}

Task<std::expected<json, ClientError>> query_reviews(Coordinator self, ReviewQuery query) {
    auto canonical = std::move(query).canonicalized();
    if (!canonical) co_return failure(canonical.error());
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    const std::int64_t start_revision = self.view()->review_revision;

    if (auto identity = co_await self.review_authenticate(); !identity) {
        if (identity.error().sentence() != sentences::service_unreachable)
            co_return std::unexpected(identity.error());
        co_return self.cached_review_query(*canonical);
    }
    auto reply = co_await self.fetch_review(*canonical);
    if (!reply) {
        if (reply.error().sentence() != sentences::service_unreachable)
            co_return std::unexpected(reply.error());
        co_return self.cached_review_query(*canonical);
    }

    // One hold: the revocation test, the store and the stale comparison see one state, so an
    // invalidation either precedes all three or follows them.
    CacheGuard cache = self.lock_cache();
    if (cache->view->connection == "unauthorized") co_return failure(sentences::access_revoked);
    if (auto stored = reviews::cache_query(cache->database, *canonical, *reply, start_revision);
        !stored)
        co_return std::unexpected(stored.error());
    const bool stale = start_revision != cache->view->review_revision;
    co_return answer_value(CachedQueryResult{std::move(*reply), std::nullopt, stale});
}

}  // namespace

Task<std::expected<json, ClientError>> Coordinator::review_query(ReviewQuery query) const {
    return query_reviews(*this, std::move(query));
}

Task<std::expected<json, ClientError>> Coordinator::fetch_review(const ReviewQuery& query) const {
    return fetch_review_query(*this, query);
}

std::expected<json, ClientError> Coordinator::cached_review_query(const ReviewQuery& query) const {
    CacheGuard cache = lock_cache();
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    auto cached = reviews::cached_reply(cache->database, query);
    if (!cached) return std::unexpected(cached.error());
    return answer_value(
        CachedQueryResult::cached(std::move(*cached), std::string(sentences::service_unreachable)));
}

std::expected<void, ClientError> Coordinator::invalidate_reviews() const {
    CacheGuard cache = lock_cache();
    ClientView view = *cache->view;
    view.review_revision = saturating_increment(view.review_revision);
    return save(cache, std::move(view));
}

}  // namespace torvi_client
