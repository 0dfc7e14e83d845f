// Review commands and their history: "mutate_review" {"request", "operation_id"?} and
// "retry_review_operation" {"operation_id"} (the saved operation's value form after its
// attempt), "review_operations_page" {"before"?, "task_id"?},
// "review_registration_operations_page" {"before"?}, "review_operations", "review_operation"
// {"task_id", "operation_id"}, "review_registration_operation" {"operation_id"} and
// "pending_checkpoint_operation" {"task_id", "repository_id"} (an identity or null). A member
// that is absent is an absent argument.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "op_arguments.h"
#include "registry.h"
#include "torvi/json/record.h"
#include "torvi/json/write.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace torvi::workspace_ops::review_commands {
namespace {

// The result tells whether the member is acceptable, not whether it was given: absent or null
// returns true and leaves before as the caller set it. With before at 40 the output holds 40; with
// "40" as text the result is false. Callers must therefore start from an empty optional.
bool optional_row(const nlohmann::json& arguments, std::optional<std::int64_t>& before) {
    auto found = arguments.find("before");
    if (found == arguments.end() || found->is_null()) return true;
    if (!found->is_number_integer()) return false;
    before = found->get<std::int64_t>();
    return true;
}

// Required text members, in order; none when one is missing or not text.
std::optional<std::vector<std::string>> texts(const nlohmann::json& arguments,
                                              std::initializer_list<const char*> names) {
    // The values keep the order of names, and a non-empty result has exactly one entry per name.
    // Callers rely on that when they index it without a size check.
    std::vector<std::string> values;
    for (const char* name : names) {
        auto found = arguments.find(name);
        // Null is not text, so it refuses the list just as a missing member does. An empty string
        // passes, since only the type is tested.
        if (found == arguments.end() || !found->is_string()) return std::nullopt;
        values.push_back(found->get<std::string>());
    }
    return values;
}

// Reads the identity before the request, but neither reaches the coordinator unless both are
// acceptable, so a malformed line starts no operation.
Outcome mutate_review(const torvi_client::Coordinator& coordinator,
                      const nlohmann::json& arguments) {
    auto request = arguments.find("request");
    if (request == arguments.end()) return bad_arguments();
    std::optional<std::string> identity;
    // Absent and null both leave the identity empty, and the coordinator is then called without
    // one. Anything else that is not text is refused, not ignored, so a caller never believes an
    // unusable identity was accepted.
    if (auto given = arguments.find("operation_id"); given != arguments.end() && !given->is_null()) {
        if (!given->is_string()) return bad_arguments();
        identity = given->get<std::string>();
    }
    auto mutation = json::read_value<torvi_tasks::reviews::ReviewMutation>(*request);
    if (!mutation) return bad_arguments();
    // Both values are moved into the call and must not be used after it. The result is valid to
    // read only past the error check below.
    auto result =
        runtime().block_on(coordinator.mutate_review(std::move(*mutation), std::move(identity)));
    if (!result) return std::unexpected(result.error().sentence());
    return json::dump(*result);
}

// texts was asked for one name, so index 0 exists once the check has passed. The entry can be
// moved out because the list is not used again.
Outcome retry_review_operation(const torvi_client::Coordinator& coordinator,
                               const nlohmann::json& arguments) {
    auto id = texts(arguments, {"operation_id"});
    if (!id) return bad_arguments();
    return answer(runtime().block_on(coordinator.retry_review_operation(std::move((*id)[0]))));
}

// Both filters are optional and independent. Either helper returning false refuses the line, and
// the coordinator is not asked.
Outcome review_operations_page(const torvi_client::Coordinator& coordinator,
                               const nlohmann::json& arguments) {
    std::optional<std::int64_t> before;
    std::optional<std::string> task;
    if (!optional_row(arguments, before) || !optional_text(arguments, "task_id", task))
        return bad_arguments();
    // The view refers to the text held in task, which lives until the function returns. The
    // conditional needs the explicit optional type so that both branches agree.
    return answer(coordinator.review_operations_page(
        before, task ? std::optional<std::string_view>(*task) : std::nullopt));
}

// Accepts before under the same rules as review_operations_page but has no task filter; a task_id
// on the line is ignored.
Outcome review_registration_operations_page(const torvi_client::Coordinator& coordinator,
                                            const nlohmann::json& arguments) {
    std::optional<std::int64_t> before;
    if (!optional_row(arguments, before)) return bad_arguments();
    return answer(coordinator.review_registration_operations_page(before));
}

// Takes no filter and reads nothing from the line.
Outcome review_operations(const torvi_client::Coordinator& coordinator, const nlohmann::json&) {
    return answer(coordinator.review_operations());
}

// The indexes follow the order of the names listed here: 0 is the task, 1 the operation.
// Reordering the list without the call would swap two texts that the compiler cannot tell apart.
Outcome review_operation(const torvi_client::Coordinator& coordinator,
                         const nlohmann::json& arguments) {
    auto given = texts(arguments, {"task_id", "operation_id"});
    if (!given) return bad_arguments();
    return answer(coordinator.review_operation((*given)[0], (*given)[1]));
}

// Needs no task id, unlike review_operation: the operation id alone is passed on.
Outcome review_registration_operation(const torvi_client::Coordinator& coordinator,
                                      const nlohmann::json& arguments) {
    auto id = texts(arguments, {"operation_id"});
    if (!id) return bad_arguments();
    return answer(coordinator.review_registration_operation((*id)[0]));
}

// Has three outcomes: a failed lookup answers the error's sentence, a lookup that finds nothing
// answers null, and a found identity answers its value.
Outcome pending_checkpoint_operation(const torvi_client::Coordinator& coordinator,
                                     const nlohmann::json& arguments) {
    auto given = texts(arguments, {"task_id", "repository_id"});
    if (!given) return bad_arguments();
    auto found = coordinator.pending_checkpoint_operation((*given)[0], (*given)[1]);
    if (!found) return std::unexpected(found.error().sentence());
    // The first dereference opens the result and tests whether an identity is there; the second
    // reaches it. Wrapping it as a JSON value before writing gives a text identity its quotes,
    // which keeps it distinct from the bare null.
    return *found ? json::dump(nlohmann::json(**found)) : std::string("null");
}

// These constants attach the handlers to their operation names. The string and the handler are
// paired by hand, and since the handlers share one signature, a wrong pairing would still compile.
const Register mutate("mutate_review", &mutate_review);
const Register retry("retry_review_operation", &retry_review_operation);
const Register page("review_operations_page", &review_operations_page);
const Register registrations("review_registration_operations_page",
                             &review_registration_operations_page);
const Register all("review_operations", &review_operations);
const Register one("review_operation", &review_operation);
const Register registration("review_registration_operation", &review_registration_operation);
const Register pending_publication("pending_checkpoint_operation", &pending_checkpoint_operation);

}  // namespace
}  // namespace torvi::workspace_ops::review_commands
