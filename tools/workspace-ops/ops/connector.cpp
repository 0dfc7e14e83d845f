// Connector calls and group messages: "connector_post" {"path", "idempotency_key", "body"},
// "register_session", "bind_session" {"task_id"}, "bind_group_session" {"group_id"},
// "record_delivery_receipt" and "record_group_delivery_receipt" {"delivery_id"} (each with
// "idempotency_key" and "body"), "group_context" {"group_id", "binding_id", "generation",
// "after_task_id"?, "plan_version"?}, "publish_group_feedback" {"operation_id", "request"},
// "retry_group_feedback" {"operation_id"} and "group_feedback_operations". A connector call
// answers {"ok": the reply} or {"error": its sentence, "kind": its kind's name}.
#include <cstdint>
#include <optional>
#include <string>

#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_client/connector/bodies.h"
#include "torvi_tasks/groups/bind_group_session.h"
#include "torvi_tasks/groups/group_feedback.h"

namespace torvi::workspace_ops::connector {
namespace {

using torvi_client::connector::CommandFailure;

// Returned before the coordinator is called, so this reply has no "kind". A failure of the call
// itself does carry one, which lets a caller tell the two apart.
nlohmann::json bad_arguments() { return {{"error", kBadArguments}}; }

// Builds the whole reply line. The probe's run prints what a line op returns as it stands, where
// it wraps an Outcome in {"ok": ...} itself, so the "ok" and "error" members have to be set here.
nlohmann::json answer(const std::expected<nlohmann::json, CommandFailure>& result) {
    if (!result)
        return {{"error", result.error().sentence()}, {"kind", kind_name(result.error().kind())}};
    // The pair in double braces becomes an object with one member: a reply of {"id":1} goes out as
    // {"ok":{"id":1}}.
    return {{"ok", *result}};
}

// Gives a pointer into the arguments rather than a copy, so it holds only while they live. The ops
// here block until their call is done, which keeps it valid throughout. Null means missing or not
// a string; an empty string is passed on.
const std::string* text(const nlohmann::json& arguments, const char* name) {
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// The key and the body record of a typed call.
template <class Body>
std::optional<std::pair<std::string, Body>> keyed_body(const nlohmann::json& arguments) {
    // A missing key, a missing body and a body that does not read as Body all give none, so the
    // typed ops answer each with the same bad arguments and send nothing.
    const std::string* key = text(arguments, "idempotency_key");
    auto body = arguments.find("body");
    if (!key || body == arguments.end()) return std::nullopt;
    auto read = json::read_value<Body>(*body);
    if (!read) return std::nullopt;
    // The key is copied because it still belongs to the const arguments; the record was made here
    // and can be moved.
    return std::pair<std::string, Body>(*key, std::move(*read));
}

// The untyped call: the body goes on as the JSON it came as, without being read into a record
// first. It only has to be present, so "body": null passes the check below.
nlohmann::json connector_post(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const std::string* path = text(arguments, "path");
    const std::string* key = text(arguments, "idempotency_key");
    auto body = arguments.find("body");
    if (!path || !key || body == arguments.end()) return bad_arguments();
    // Blocks until the reply is there, so the next op line is not read before this one has ended.
    return answer(runtime().block_on(coordinator.connector_post(*path, *key, *body)));
}

nlohmann::json register_session(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    auto given = keyed_body<torvi_client::connector::RegisterSession>(arguments);
    if (!given) return bad_arguments();
    // The key and the record are separate members of the pair, so both can be moved out in one
    // call; neither is used afterwards.
    return answer(runtime().block_on(
        coordinator.register_session(std::move(given->first), std::move(given->second))));
}

nlohmann::json bind_session(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const std::string* task = text(arguments, "task_id");
    auto given = keyed_body<torvi_client::connector::BindSession>(arguments);
    // Both parts are checked before either is dereferenced; a good body without a task_id is still
    // refused.
    if (!task || !given) return bad_arguments();
    return answer(runtime().block_on(
        coordinator.bind_session(*task, std::move(given->first), std::move(given->second))));
}

// Same steps as bind_session, but the body is read as a record of the groups library and the id
// names a group.
nlohmann::json bind_group_session(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const std::string* group = text(arguments, "group_id");
    auto given = keyed_body<torvi_tasks::groups::BindGroupSession>(arguments);
    if (!group || !given) return bad_arguments();
    return answer(runtime().block_on(coordinator.bind_group_session(
        *group, std::move(given->first), std::move(given->second))));
}

nlohmann::json record_delivery_receipt(const torvi_client::Coordinator& coordinator,
                                const nlohmann::json& arguments) {
    const std::string* delivery = text(arguments, "delivery_id");
    // Both receipt ops read the same DeliveryReceipt record. Only the coordinator method differs,
    // so a change to that record reaches both.
    auto given = keyed_body<torvi_client::connector::DeliveryReceipt>(arguments);
    if (!delivery || !given) return bad_arguments();
    return answer(runtime().block_on(coordinator.record_delivery_receipt(
        *delivery, std::move(given->first), std::move(given->second))));
}

nlohmann::json record_group_delivery_receipt(const torvi_client::Coordinator& coordinator,
                                      const nlohmann::json& arguments) {
    const std::string* delivery = text(arguments, "delivery_id");
    auto given = keyed_body<torvi_client::connector::DeliveryReceipt>(arguments);
    if (!delivery || !given) return bad_arguments();
    return answer(runtime().block_on(coordinator.record_group_delivery_receipt(
        *delivery, std::move(given->first), std::move(given->second))));
}

// Asks for one page of a group's context. The group, the binding and the generation are required;
// the other two narrow the call only when given.
nlohmann::json group_context(const torvi_client::Coordinator& coordinator, const nlohmann::json& arguments) {
    const std::string* group = text(arguments, "group_id");
    const std::string* binding = text(arguments, "binding_id");
    auto generation = arguments.find("generation");
    // The generation must be a JSON integer: 3 passes, while 3.0 and "3" are refused. The end
    // check comes before the type check because the iterator cannot be read at the end.
    if (!group || !binding || generation == arguments.end() || !generation->is_number_integer())
        return bad_arguments();
    // The two optional members stay empty when missing, and also when of another type: an
    // "after_task_id" of 7 is treated as not given and the call still goes out.
    std::optional<std::string> after;
    if (const std::string* given = text(arguments, "after_task_id")) after = *given;
    std::optional<std::int64_t> plan_version;
    if (auto given = arguments.find("plan_version");
        given != arguments.end() && given->is_number_integer())
        plan_version = given->get<std::int64_t>();
    return answer(runtime().block_on(coordinator.group_context_page(
        *group, *binding, generation->get<std::int64_t>(), after, plan_version)));
}

nlohmann::json publish_group_feedback(const torvi_client::Coordinator& coordinator,
                               const nlohmann::json& arguments) {
    const std::string* id = text(arguments, "operation_id");
    auto request = arguments.find("request");
    if (!id || request == arguments.end()) return bad_arguments();
    // The request is read into its record first, so a malformed one is refused before an operation
    // is published under this id.
    auto read = json::read_value<torvi_tasks::groups::GroupFeedback>(*request);
    if (!read) return bad_arguments();
    return answer(runtime().block_on(coordinator.publish_group_feedback(*id, std::move(*read))));
}

// Takes the operation_id alone; the request is not given again, unlike in publish_group_feedback.
nlohmann::json retry_group_feedback(const torvi_client::Coordinator& coordinator,
                             const nlohmann::json& arguments) {
    const std::string* id = text(arguments, "operation_id");
    if (!id) return bad_arguments();
    return answer(runtime().block_on(coordinator.retry_group_feedback(*id)));
}

// Returns an Outcome, not a finished reply line: run adds the "ok" or "error" around it, and a
// failure has no "kind". The listing is a direct call with nothing to block on.
Outcome group_feedback_operations(const torvi_client::Coordinator& coordinator,
                                  const nlohmann::json&) {
    auto listed = coordinator.group_feedback_operations();
    if (!listed) return std::unexpected(listed.error().sentence());
    return json::dump(*listed);
}

// Each object enters its handler in the registry when it is constructed, and the string is the
// name an op line must use. run looks among the directory ops first, then these line ops, then the
// plain ones, so a name used twice across them reaches only the first.
const RegisterLine post("connector_post", &connector_post);
const RegisterLine session("register_session", &register_session);
const RegisterLine task_binding("bind_session", &bind_session);
const RegisterLine group_binding("bind_group_session", &bind_group_session);
const RegisterLine delivery("record_delivery_receipt", &record_delivery_receipt);
const RegisterLine group_delivery("record_group_delivery_receipt", &record_group_delivery_receipt);
const RegisterLine context("group_context", &group_context);
const RegisterLine publish("publish_group_feedback", &publish_group_feedback);
const RegisterLine retry("retry_group_feedback", &retry_group_feedback);
// Register rather than RegisterLine, because this handler returns an Outcome.
const Register listing("group_feedback_operations", &group_feedback_operations);

}  // namespace
}  // namespace torvi::workspace_ops::connector
