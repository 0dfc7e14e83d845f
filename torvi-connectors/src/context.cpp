// The context operations: the code around a delivered feedback item's anchor
// and one page of a bound group's context, both fetched through the
// coordinator and both authorised again once the service has answered.
#include <optional>
#include <string>
#include <utility>

#include "engine_helpers.h"
#include "failures.h"
#include "torvi/crypto/constant_time.h"
#include "torvi/json/integer.h"
#include "torvi/json/strict_equal.h"
#include "torvi/json/value_classes.h"
#include "torvi/json/write.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace torvi_connectors {
namespace {

using nlohmann::json;
using torvi::platform::Task;

// Measured in bytes of the written JSON, so quotes, escapes and member names count as well as the
// text itself.
constexpr std::size_t kMaxContextText = 32'768;

std::unexpected<ConnectorError> context_unavailable() {
    return connector_failure(sentences::context_unavailable);
}

using detail::invalid;
using torvi::json::member;
using detail::not_authorized;

bool fits(const json& value) {
    return torvi::json::dump(value).size() <= kMaxContextText;
}

// The review's context matches the request and the grant, whole.
bool matches(const json& data, const Acknowledge& request, const CodeGrant& grant) {
    // The string test stands before get_ref in the chain, which would throw on another type.
    // Besides the identity of the feedback, the shape is checked: excerpt must be an array and
    // truncated a boolean.
    const json& feedback_id = member(data, "feedback_id");
    return data.is_object() && feedback_id.is_string() &&
           feedback_id.get_ref<const std::string&>() == request.feedback_id &&
           torvi::json::as_integer(member(data, "feedback_version")) == request.feedback_version &&
           torvi::json::strict_equal(member(data, "anchor"), grant.anchor) &&
           member(data, "excerpt").is_array() && member(data, "truncated").is_boolean() &&
           fits(data);
}

// Authorises, asks the service, then authorises again. The wait in the middle lets other work run,
// so the connection, the attempt or the anchor may have changed by the time the answer arrives.
Task<ConnectorResult<json>> code_context_of(Engine engine, Request request) {
    // Does not wait for a free slot: when none is left, the request fails at once. The permit is
    // held until the coroutine ends, so it covers the query too.
    auto permit = engine.inner().context_limiter.try_acquire();
    if (!permit) co_return context_unavailable();
    auto payload = read_payload<Acknowledge>(request.payload);
    if (!payload) co_return invalid();
    auto before = engine.code_grant(request.capability, *payload);
    if (!before) co_return std::unexpected(before.error());

    torvi_tasks::reviews::ReviewQuery query{
        torvi_tasks::reviews::ReviewQuery::Context{payload->feedback_id, payload->feedback_version}};
    auto asking = engine.inner().coordinator->review_query(std::move(query));
    auto answer = co_await std::move(asking);
    if (!answer) co_return context_unavailable();

    auto after = engine.code_grant(request.capability, *payload);
    if (!after) co_return std::unexpected(after.error());
    // Compares the two grants. If the session was bound to another binding during the wait, both
    // grants may be valid on their own, yet the answer belongs to the first and is dropped as
    // stale.
    if (*after != *before) co_return connector_failure(sentences::stale);
    // Only an explicit false passes. A missing "stale" member reads as null, which differs from
    // false, so an answer that leaves it out is refused.
    if (member(*answer, "stale") != json(false) || !member(*answer, "error").is_null())
        co_return context_unavailable();
    const json& data = member(*answer, "data");
    // Checked last and against the second grant, so data for another version or another anchor
    // does not reach the caller.
    if (!matches(data, *payload, *after)) co_return invalid();
    co_return data;
}

// Exactly both members or neither, and a plan version of 1 or more.
std::optional<GetGroupContext> group_payload(const torvi::json::Value& payload) {
    auto read = read_payload<GetGroupContext>(payload);
    if (!read) return std::nullopt;
    // A task id without a plan version is refused, and so is the reverse. With both absent the
    // request passes; with both present, a plan version of 0 fails the next test.
    if (read->after_task_id.has_value() != read->plan_version.has_value()) return std::nullopt;
    if (read->plan_version && *read->plan_version < 1) return std::nullopt;
    return read;
}

// Follows the same course as the code context, but reads the payload before taking a permit, so a
// malformed request does not occupy a slot.
Task<ConnectorResult<json>> group_context_of(Engine engine, Request request) {
    auto payload = group_payload(request.payload);
    if (!payload) co_return invalid();
    auto permit = engine.inner().context_limiter.try_acquire();
    if (!permit) co_return context_unavailable();
    auto before = engine.group_grant(request.capability);
    if (!before) co_return std::unexpected(before.error());

    auto fetching = engine.inner().coordinator->group_context_page(
        before->group_id, before->binding_id, before->binding_generation, payload->after_task_id,
        payload->plan_version);
    auto page = co_await std::move(fetching);
    if (!page) co_return context_unavailable();

    auto after = engine.group_grant(request.capability);
    if (!after) co_return std::unexpected(after.error());
    // A page fetched under binding generation 4 is dropped if the generation has become 5
    // meanwhile, since it was asked for with the earlier ids.
    if (*after != *before) co_return connector_failure(sentences::stale);
    if (!fits(*page)) co_return invalid();
    co_return std::move(*page);
}

}  // namespace

// Asks for the stricter form of the grant, in which the anchor must be of kind "code".
ConnectorResult<CodeGrant> Engine::code_grant(std::string_view capability,
                                              const Acknowledge& request) const {
    return feedback_grant(capability, request, true);
}

// Needs an online view and a current group binding. Unlike feedback_grant it does not refresh the
// copied record; it tests the record as stored against the view.
ConnectorResult<GroupGrant> Engine::group_grant(std::string_view capability) const {
    auto shared = inner_->coordinator->view();
    if (!shared || shared->connection != "online") return context_unavailable();
    std::optional<Record> copy;
    {
        auto store = inner_->store.lock();
        for (const auto& record : store->records) {
            // The comparison stands before the !copy test and the loop does not stop at a match,
            // so the capability is compared with every record and the number of comparisons does
            // not depend on where the match lies.
            if (torvi::crypto::same_capability(capability, record.capability) && !copy)
                copy = record;
        }
    }
    if (!copy) return not_authorized();
    const Record& record = *copy;
    // These tests also guard the return below, which dereferences the group id, binding id and
    // generation without looking again.
    if (terminal(record.view) || !binding_current(record, *shared) || !record.view.group_id ||
        !record.view.binding_generation || !record.binding_id)
        return not_authorized();
    return GroupGrant{*record.view.group_id, *record.binding_id, *record.view.binding_generation,
                      record.view.id};
}

Task<ConnectorResult<json>> Engine::code_context(Request request) const {
    return code_context_of(*this, std::move(request));
}

Task<ConnectorResult<json>> Engine::group_context(Request request) const {
    return group_context_of(*this, std::move(request));
}

}  // namespace torvi_connectors
