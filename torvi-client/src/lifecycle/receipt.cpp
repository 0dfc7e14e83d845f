// The check of an edit's 2xx reply before the edit counts as confirmed.

#include <limits>

#include "../reading.h"
#include "torvi/json/strict_equal.h"
#include "torvi/uuid/uuid.h"
#include "torvi_client/lifecycle/operation.h"
#include "torvi_client/sentences.h"

namespace torvi_client::lifecycle {
namespace {

using nlohmann::json;

// Decides whether a reply shows that the requested edit took effect, by comparing the returned
// task with the stored request and checking the state of the returned binding. The results gather
// in one flag, and any mismatch gives the same unsupported_data error. execute_edit relies on this
// before it marks an edit confirmed; on failure the edit stays pending.
bool text_equals(const json& value, const std::string& expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The service may answer the version it had (an edit that changed nothing) or one more.
bool version_matches(const json& value, std::int64_t expected) {
    const std::optional<std::int64_t> version =
        bounded_integer(value, std::numeric_limits<std::int64_t>::min());
    if (!version) return false;
    if (*version == expected) return true;
    // With 7 expected, 7 and 8 pass while 6 and 9 fail. The test against the maximum comes first
    // because adding one to it would overflow.
    return expected < std::numeric_limits<std::int64_t>::max() && *version == expected + 1;
}

// Compares parsed values, so two spellings of one UUID match, unlike the task id, which
// text_equals compares exactly. Text that does not parse on either side is a mismatch.
bool same_uuid(const json& value, const std::string& expected) {
    if (!value.is_string()) return false;
    const auto given = torvi::uuid::parse(value.get_ref<const std::string&>());
    const auto wanted = torvi::uuid::parse(expected);
    return given && wanted && *given == *wanted;
}

// An agent binding of the task must have been ended by the edit.
bool binding_ended(const json& binding, const std::string& task_id) {
    if (binding.is_null()) return true;
    const json& id = member(binding, "binding_id");
    const json& active = member(binding, "active");
    const json& deliveries = member(binding, "deliveries");
    // The order matters: each type test guards the typed read after it.
    return id.is_string() && torvi::uuid::is_uuid_text(id.get_ref<const std::string&>()) &&
           text_equals(member(binding, "task_id"), task_id) && active.is_boolean() &&
           !active.get<bool>() && deliveries.is_array() && deliveries.empty();
}

}  // namespace

std::expected<void, ClientError> validate_receipt(const Operation& operation, const json& reply) {
    const json& task = member(reply, "task");
    // As JSON, the request's members compare directly with the reply's, nulls included. at()
    // throws for an absent name, so the names listed below must be ones the request's codec
    // writes.
    const json request = torvi::json::to_value(operation.request);
    bool valid = text_equals(member(task, "task_id"), operation.task_id) &&
                 version_matches(member(task, "version"), operation.request.expected_version);
    for (const char* name :
         {"title", "description", "acceptance_criteria", "status", "blocked_reason"})
        valid = valid && torvi::json::strict_equal(member(task, name), request.at(name));
    valid = valid &&
            same_uuid(member(task, "assignee_user_id"), operation.request.assignee_user_id) &&
            binding_ended(member(reply, "binding"), operation.task_id);
    if (!valid) return std::unexpected(ClientError(sentences::unsupported_data));
    return {};
}

}  // namespace torvi_client::lifecycle
