// Task queries: the service's members and exact task revisions, with the last good reply of
// each query kept so that an unreachable service is answered from the cache.

#include <string>
#include <utility>
#include <variant>

#include "../failures.h"
#include "../reading.h"
#include "torvi_client/cached_query_result.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/lifecycle/task_query_cache.h"
#include "torvi_client/sentences.h"
#include "service_code.h"

namespace torvi_client {
namespace {

using nlohmann::json;
using torvi::platform::Task;
using torvi_tasks::lifecycle::TaskQuery;

bool is_revision_unavailable(const json& body) {
    return names_code(body, "task_revision_unavailable");
}

// The reply's shape for its kind.
bool reply_fits(const TaskQuery& query, const json& reply) {
    if (std::holds_alternative<TaskQuery::Members>(query.kind)) {
        const json& members = member(reply, "members");
        return members.is_array() && members.size() <= lifecycle::kMembersLimit;
    }
    const auto& revision = std::get<TaskQuery::Revision>(query.kind);
    const json& task = member(reply, "task");
    const json& id = member(task, "id");
    const std::optional<std::int64_t> version = bounded_integer(member(task, "version"), 1);
    return id.is_string() && id.get_ref<const std::string&>() == revision.task_id && version &&
           *version == revision.version;
}

std::string path_of(const TaskQuery& query) {
    if (const auto* revision = std::get_if<TaskQuery::Revision>(&query.kind))
        return "tasks/" + revision->task_id + "/revisions/" + std::to_string(revision->version);
    return "members";
}

// Steps 4 to 6: the identity, the GET, the check and the store; a failure is returned for the
// caller to answer from the cache or pass on.
Task<std::expected<json, ClientError>> fetch_task_query(Coordinator self, TaskQuery query,
                                                        std::string key) {
    if (auto identity = co_await self.authenticate(); !identity) {
        if (identity.error().sentence() == sentences::access_revoked)
            self.network_error(identity.error());
        co_return std::unexpected(identity.error());
    }
    Inner& inner = self.inner();
    torvi::platform::HttpRequest get;
    get.method = "GET";
    get.url = self.url(path_of(query));
    get.headers = {{"Authorization", "Bearer " + inner.profile.token}};
    auto reply = co_await inner.http_client.send(std::move(get));
    if (!reply) co_return failure(sentences::service_unreachable);
    if (reply->status() == 404) {
        const json body = co_await Coordinator::response_error_body(std::move(*reply));
        co_return failure(is_revision_unavailable(body) ? sentences::task_revision_unavailable
                                                        : sentences::task_queries_unsupported);
    }
    auto answer = co_await Coordinator::response(std::move(*reply));
    if (!answer) co_return std::unexpected(answer.error());
    if (!reply_fits(query, *answer)) co_return failure(sentences::unsupported_data);
    {
        CacheGuard cache = self.lock_cache();
        // A revocation recorded while the GET was out keeps the reply out of the cache.
        if (cache->view->connection == "unauthorized") co_return failure(sentences::access_revoked);
        if (auto stored = lifecycle::store_reply(cache->database, key, *answer); !stored)
            co_return std::unexpected(stored.error());
    }
    co_return torvi::json::to_value(CachedQueryResult::fresh(std::move(*answer)));
}

Task<std::expected<json, ClientError>> query_task(Coordinator self, TaskQuery query) {
    if (self.view()->connection == "unauthorized") co_return failure(sentences::access_revoked);
    // One query has one text: the service path, the cache key and the reply check all use
    // the canonical task id, whatever spelling the caller gave.
    if (!query.canonicalize()) co_return failure(sentences::task_edit_rejected);
    auto key = lifecycle::encode(query);
    if (!key) co_return std::unexpected(key.error());
    auto fetched = co_await fetch_task_query(self, query, std::move(*key));
    if (fetched || fetched.error().sentence() != sentences::service_unreachable) co_return fetched;
    co_return self.cached_task_query(query, sentences::service_unreachable);
}

}  // namespace

Task<std::expected<json, ClientError>> Coordinator::task_query(TaskQuery query) const {
    return query_task(*this, std::move(query));
}

std::expected<json, ClientError> Coordinator::cached_task_query(const TaskQuery& query,
                                                                std::string_view sentence) const {
    CacheGuard cache = lock_cache();
    if (cache->view->connection == "unauthorized") return failure(sentences::access_revoked);
    auto key = lifecycle::encode(query);
    if (!key) return std::unexpected(key.error());
    auto cached = lifecycle::cached_reply(cache->database, *key);
    if (!cached) return std::unexpected(cached.error());
    return torvi::json::to_value(
        CachedQueryResult::cached(std::move(*cached), std::string(sentence)));
}

}  // namespace torvi_client
