// The connector calls: one authenticated POST under an idempotency key, the five typed calls
// of the connector engine, and the group-context fetch, each outcome one `CommandFailure` kind.

#include <string>
#include <utility>

#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/connector/validate_id.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_client/path_segment.h"
#include "torvi_client/sentences.h"

namespace torvi_client {
namespace connector {

namespace {

// The table built from this is constexpr, so both views refer to text with static storage and stay
// valid however long a caller keeps them.
struct KindText {
    std::string_view name;
    std::string_view sentence;
};

// By the kind's value.
constexpr KindText kKinds[] = {
    {"Unavailable", sentences::connector_unavailable},
    {"Unauthorized", sentences::connector_unauthorized},
    {"Stale", sentences::connector_stale},
    {"Rejected", sentences::connector_rejected},
};

// The kind's numeric value is used as the index with no range check, so the table's order must
// match the enumeration's, counted from 0. A new kind needs its row at the same position.
const KindText& text_of(FailureKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view kind_name(FailureKind kind) { return text_of(kind).name; }

// The sentence is looked up from the kind here, so the two agree from construction on.
CommandFailure::CommandFailure(FailureKind kind) : kind_(kind), sentence_(text_of(kind).sentence) {}

// A malformed id becomes Rejected on the device itself. `typed` and `context_page` run this before
// the id goes into an address, so no request is sent for one.
std::expected<void, CommandFailure> validate_id(std::string_view text) {
    if (!torvi::uuid::canonical(text)) return std::unexpected(CommandFailure(FailureKind::Rejected));
    return {};
}

// Accepts 1 to 128 bytes of visible ASCII, because the key is sent as a header value: a space
// (32), a line break or any non-ASCII byte refuses the whole key.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    for (const char c : key) {
        // Where char is signed, a byte such as 0xC3 would be negative; the cast makes it 195, so
        // the range test means the same on every platform.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126) return false;
    }
    return true;
}

}  // namespace connector

namespace {

using connector::CommandFailure;
using connector::FailureKind;
using nlohmann::json;
using torvi::platform::Task;

std::unexpected<CommandFailure> command_failure(FailureKind kind) {
    return std::unexpected(CommandFailure(kind));
}

// Statuses that speak of the service's present state rather than of the request; both `post` and
// `context_page` turn them into Unavailable.
bool busy(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// The arguments are taken by value because the coroutine suspends while sending: its frame then
// owns them, and the caller's objects may go away meanwhile.
Task<std::expected<json, CommandFailure>> post(Coordinator self, std::string path,
                                               std::string key, json body) {
    // Checked before anything is sent, and before the key is moved into the headers below.
    if (!connector::valid_key(key)) co_return command_failure(FailureKind::Rejected);
    // A connection already known to be unauthorized is answered locally, without another request.
    if (self.view()->connection == "unauthorized")
        co_return command_failure(FailureKind::Unauthorized);
    torvi::platform::HttpRequest request;
    request.method = "POST";
    request.url = self.url(path);
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token},
                       {"Idempotency-Key", std::move(key)},
                       {"Content-Type", "application/json"}};
    request.body = torvi::json::dump(body);
    auto sent = co_await self.inner().http_client.send(std::move(request));
    // Without a reply it is unknown whether the service acted on the request.
    if (!sent) co_return command_failure(FailureKind::Unavailable);
    torvi::platform::HttpResponse reply = std::move(*sent);
    const int status = reply.status();
    if (status >= 200 && status <= 299) {
        // A success status can still fail here, when the body cannot be used. The error's sentence
        // tells the cases apart: the unreachable sentence gives Unavailable, anything else
        // Rejected.
        auto answer = co_await Coordinator::response(std::move(reply));
        if (answer) co_return std::move(*answer);
        co_return command_failure(answer.error().sentence() == sentences::service_unreachable
                                      ? FailureKind::Unavailable
                                      : FailureKind::Rejected);
    }
    // The status is already copied, so the reply can be closed before the identity check below
    // suspends this coroutine again.
    reply.close();
    if (status == 401) {
        // One refused call is not yet a revoked device: the identity check decides, and only
        // its revoked answer makes the connection "unauthorized".
        auto checked = co_await self.recheck_access();
        // The identity check passed, so the 401 concerned this call alone and the device keeps its
        // access.
        if (checked) co_return command_failure(FailureKind::Rejected);
        co_return command_failure(checked.error().sentence() == sentences::access_revoked
                                      ? FailureKind::Unauthorized
                                      : FailureKind::Unavailable);
    }
    if (busy(status)) co_return command_failure(FailureKind::Unavailable);
    if (status == 409) co_return command_failure(FailureKind::Stale);
    // What remains, such as 400, 403 or 404, is a refusal of this request as it stands.
    co_return command_failure(FailureKind::Rejected);
}

// Joins prefix, escaped id and suffix as they are, so the slashes must come with the parts:
// "tasks/" and "/bindings" give "tasks/<id>/bindings". Without an id the prefix and suffix alone
// form the path.
template <class Body>
Task<std::expected<json, CommandFailure>> typed(Coordinator self, std::string prefix,
                                                std::optional<std::string> id, std::string suffix,
                                                std::string key, Body body) {
    std::string path = std::move(prefix);
    if (id) {
        if (auto valid = connector::validate_id(*id); !valid) co_return std::unexpected(valid.error());
        path += path_segment(*id);
    }
    path += suffix;
    co_return co_await self.connector_post(std::move(path), std::move(key),
                                           torvi::json::to_value(body));
}

// A read, so it carries no idempotency key. Unlike `post`, it neither looks at the connection's
// state first nor rechecks access on a 401.
Task<std::expected<json, CommandFailure>> context_page(Coordinator self, std::string group_id,
                                                       std::string binding_id,
                                                       std::int64_t generation,
                                                       std::optional<std::string> after_task_id,
                                                       std::optional<std::int64_t> plan_version) {
    if (auto valid = connector::validate_id(group_id); !valid) co_return std::unexpected(valid.error());
    if (auto valid = connector::validate_id(binding_id); !valid)
        co_return std::unexpected(valid.error());
    std::string query = "binding_id=" + path_segment(binding_id) +
                        "&generation=" + std::to_string(generation);
    // Both optional parts are left out when absent: generation 3 and plan version 7 with no task
    // id end the query in "&generation=3&plan_version=7".
    if (after_task_id) {
        if (auto valid = connector::validate_id(*after_task_id); !valid)
            co_return std::unexpected(valid.error());
        query += "&after_task_id=" + path_segment(*after_task_id);
    }
    if (plan_version) query += "&plan_version=" + std::to_string(*plan_version);
    torvi::platform::HttpRequest request;
    request.method = "GET";
    // The query is added after `url` has built the address, so `url` is given the path alone.
    request.url = self.url("groups/" + path_segment(group_id) + "/context") + "?" + query;
    request.headers = {{"Authorization", "Bearer " + self.inner().profile.token}};
    auto sent = co_await self.inner().http_client.send(std::move(request));
    if (!sent) co_return command_failure(FailureKind::Unavailable);
    torvi::platform::HttpResponse reply = std::move(*sent);
    const int status = reply.status();
    if (status >= 200 && status <= 299) {
        auto answer = co_await Coordinator::response(std::move(reply));
        // Any unusable body counts as Unavailable here, where `post` separates Unavailable from
        // Rejected.
        if (!answer) co_return command_failure(FailureKind::Unavailable);
        co_return std::move(*answer);
    }
    reply.close();
    if (status == 409) co_return command_failure(FailureKind::Stale);
    // A busy or failing service has not withdrawn the grant.
    if (busy(status)) co_return command_failure(FailureKind::Unavailable);
    // Every other status, 401 and 404 alike, is taken as the loss of access to this context.
    co_return command_failure(FailureKind::Unauthorized);
}

}  // namespace

// `post` takes the coordinator by value, so the returned task works on its own copy and not on
// this object.
Task<std::expected<json, CommandFailure>> Coordinator::connector_post(std::string path,
                                                                      std::string idempotency_key,
                                                                      json body) const {
    return post(*this, std::move(path), std::move(idempotency_key), std::move(body));
}

// No id takes part, so the path is exactly "sessions".
Task<std::expected<json, CommandFailure>> Coordinator::register_session(
    std::string idempotency_key, connector::RegisterSession body) const {
    return typed(*this, "sessions", std::nullopt, "", std::move(idempotency_key), std::move(body));
}

Task<std::expected<json, CommandFailure>> Coordinator::bind_session(
    std::string task_id, std::string idempotency_key, connector::BindSession body) const {
    return typed(*this, "tasks/", std::move(task_id), "/bindings", std::move(idempotency_key),
                 std::move(body));
}

Task<std::expected<json, CommandFailure>> Coordinator::bind_group_session(
    std::string group_id, std::string idempotency_key,
    torvi_tasks::groups::BindGroupSession body) const {
    return typed(*this, "groups/", std::move(group_id), "/bindings", std::move(idempotency_key),
                 std::move(body));
}

Task<std::expected<json, CommandFailure>> Coordinator::record_delivery_receipt(
    std::string delivery_id, std::string idempotency_key, connector::DeliveryReceipt body) const {
    return typed(*this, "deliveries/", std::move(delivery_id), "/receipts",
                 std::move(idempotency_key), std::move(body));
}

// Same body type and suffix as the receipt call above; only the prefix tells the service which
// kind of delivery is meant.
Task<std::expected<json, CommandFailure>> Coordinator::record_group_delivery_receipt(
    std::string delivery_id, std::string idempotency_key, connector::DeliveryReceipt body) const {
    return typed(*this, "group-deliveries/", std::move(delivery_id), "/receipts",
                 std::move(idempotency_key), std::move(body));
}

Task<std::expected<json, CommandFailure>> Coordinator::group_context_page(
    std::string group_id, std::string binding_id, std::int64_t generation,
    std::optional<std::string> after_task_id, std::optional<std::int64_t> plan_version) const {
    return context_page(*this, std::move(group_id), std::move(binding_id), generation,
                        std::move(after_task_id), plan_version);
}

}  // namespace torvi_client
