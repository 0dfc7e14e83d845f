// The release family's POST routine and the checked query fetch.
#include "torvi_client/releases/service.h"

#include <utility>

#include "../failures.h"
#include "torvi/json/record.h"
#include "torvi/json/value_classes.h"
#include "torvi_client/bounded_json.h"
#include "torvi_client/inner.h"
#include "torvi_client/releases/checks.h"
#include "torvi_client/sentences.h"
#include "service_code.h"

namespace torvi_client::releases {
namespace {

using nlohmann::json;

// The sentence of a service code; the rejected sentence for a code not
// listed and for none.
std::string_view code_sentence(const std::optional<std::string>& code) {
    if (!code) return sentences::release_rejected;
    const std::string* text = &*code;
    // Six codes share one sentence, so "task_version_changed" and "stale_plan_version" read the
    // same to the user. The match is exact: a code in another case falls through to the rejected
    // sentence at the end.
    for (const char* stale : {"stale_task_anchor", "stale_plan_version", "stale_release_plan",
                              "stale_task_version", "plan_version_changed", "task_version_changed"})
        if (*text == stale) return sentences::release_plan_changed;
    if (*text == "source_content_conflict" || *text == "release_source_conflict")
        return sentences::release_source_conflict;
    if (*text == "release_capacity_exceeded") return sentences::release_limit_reached;
    if (*text == "release_link_capacity_exceeded") return sentences::release_link_limit_reached;
    if (*text == "release_comment_capacity_exceeded") return sentences::release_comment_limit_reached;
    return sentences::release_rejected;
}

// Both public functions below send through here. Every failure comes back as one ClientError,
// whether it arose before, during or after the exchange. The arguments are taken by value so that
// they live in the coroutine frame across each suspension.
torvi::platform::Task<std::expected<json, ClientError>> post(
    Coordinator self, std::string path, std::string body,
    std::optional<std::string> idempotency_key) {
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    torvi::platform::HttpRequest request;
    request.method = "POST";
    request.url = self.url(path);
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token},
                       {"Content-Type", "application/json"}};
    if (idempotency_key) request.headers.push_back({"Idempotency-Key", std::move(*idempotency_key)});
    // The view is read at this moment, so a planning version that changes while the request is in
    // flight does not alter what was sent. Command paths never carry this header.
    if (path == kQueryPath && self.view()->task_planning_version != 0)
        request.headers.push_back({"X-Torvi-Task-Planning", "1"});
    request.body = std::move(body);

    auto sent = co_await self.inner().http_client.send(std::move(request));
    if (!sent) co_return failure(sentences::service_unreachable);
    torvi::platform::HttpResponse reply = std::move(*sent);
    const int status = reply.status();
    // These statuses alone do not settle that access is gone. The recheck decides: its error is
    // returned if it fails, and otherwise only this request counts as rejected.
    if (status == 401 || status == 403) {
        reply.close();
        if (auto rechecked = co_await self.recheck_access(); !rechecked)
            co_return std::unexpected(rechecked.error());
        co_return failure(sentences::release_rejected);
    }
    // On the query path a 404 or 405 passes this test and reaches the 4xx branch below, where the
    // code in its body picks the sentence.
    if ((status == 404 || status == 405) && path != kQueryPath) {
        reply.close();
        co_return failure(sentences::release_planning_unavailable);
    }
    // Must stand before the 4xx branch, which would otherwise take 408 and 429 for rejections of
    // the request.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        reply.close();
        co_return failure(sentences::service_unreachable);
    }
    // Read here rather than by Coordinator::response, which closes a 4xx reply without looking at
    // its body. A 409 with "stale_plan_version" thus gives the plan-changed sentence, not the
    // general conflict one.
    if (status >= 400 && status <= 499) {
        auto error_body = co_await bounded_json(std::move(reply), kOperationReplyLimit);
        if (!error_body) co_return std::unexpected(error_body.error());
        co_return failure(code_sentence(service_code(*error_body)));
    }
    auto answer = co_await Coordinator::response(std::move(reply));
    if (!answer) co_return answer;
    // A revocation while the request was in flight outweighs its answer.
    if (auto allowed = self.release_access(); !allowed) co_return std::unexpected(allowed.error());
    co_return answer;
}

}  // namespace

torvi::platform::Task<std::expected<json, ClientError>> release_post(
    Coordinator coordinator, std::string path, torvi_tasks::releases::ReleaseMutation body,
    std::optional<std::string> idempotency_key) {
    co_return co_await post(std::move(coordinator), std::move(path), torvi::json::to_text(body),
                            std::move(idempotency_key));
}

torvi::platform::Task<std::expected<json, ClientError>> fetch_release(
    Coordinator coordinator, torvi_tasks::releases::ReleaseQuery query) {
    const std::string workspace_id = coordinator.inner().profile.workspace_id;
    auto reply = co_await post(coordinator, std::string(kQueryPath), torvi::json::to_text(query),
                               std::nullopt);
    if (!reply) co_return reply;
    // A reply can be well-formed JSON and still not fit the query or the workspace; the check's
    // error then replaces it.
    if (auto checked = validate_query(query, *reply, workspace_id); !checked)
        co_return std::unexpected(checked.error());
    co_return reply;
}

}  // namespace torvi_client::releases
