/*
 * Runs review queries, operation listings, mutations and retries against the coordinator of one
 * profile. The commands share a path: take state.operation_lock, let checked yield the coordinator
 * or an error, make the call, and turn its JSON or error into a ReviewAnswer. The lock stays held
 * across every await until the command ends, so a slow call delays the other commands that need
 * it. query_review stands apart: it takes no lock and checks no profile, which lets code already
 * holding the lock use it.
 */
#include "torvi/shell/reviews/commands.h"

#include <utility>
#include <variant>

#include "refused.h"
#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"
#include "torvi_client/reviews/operation.h"
#include "torvi_client/sentences.h"

namespace torvi::shell::reviews {

namespace {

using torvi_client::ClientError;
using torvi_tasks::reviews::ReviewMutation;

// Reduces a client error to its sentence, the only part of it that reaches the caller.
ReviewAnswer answer(std::expected<nlohmann::json, ClientError> result) {
    if (!result) return std::unexpected(result.error().sentence());
    return encode(*result);
}

// Decisions and resolutions need a person: an agent may neither make nor resend them.
bool needs_a_person(const ReviewMutation& request) {
    // The test looks at the kind of request, not at who made it. A kind missing from this list can
    // be resent by an agent, so a new mutation that needs a person has to be added here.
    return std::holds_alternative<ReviewMutation::DecideReview>(request.kind) ||
           std::holds_alternative<ReviewMutation::SetThreadResolution>(request.kind);
}

}  // namespace

// Folds two forms of failure into one error text: an error from the client, and a reply whose data
// is null and whose error is text. For example, null data with error "x" becomes the failure "x",
// while a reply that has data beside an error is returned whole, so its stale flag and error still
// reach the caller.
platform::Task<std::expected<nlohmann::json, std::string>> query_review(
    const torvi_client::Coordinator& coordinator, torvi_tasks::reviews::ReviewQuery query) {
    auto reply = co_await coordinator.review_query(std::move(query));
    if (!reply) co_return std::unexpected(reply.error().sentence());
    // The client answers an offline query it never stored as null data with its sentence.
    const auto data = reply->find("data");
    const auto error = reply->find("error");
    // Null data without an error text still passes as a success, so callers must check the shape
    // of data themselves.
    if (data != reply->end() && data->is_null() && error != reply->end() && error->is_string())
        co_return std::unexpected(error->get<std::string>());
    co_return std::move(*reply);
}

platform::Task<ReviewAnswer> review_query(DesktopState& state, ProfileIdentity profile,
                                          torvi_tasks::reviews::ReviewQuery query,
    Withdrawal withdrawal) {
    // The lock is a local of the coroutine, so it is released on every way out, early returns
    // included.
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    // The profile is checked after the wait for the lock, not before it, because the command that
    // held the lock may have changed the state in the meantime.
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto queried = co_await query_review(*coordinator, std::move(query));
    // query_review has already turned its error into text, so this command does not go through
    // answer.
    if (!queried) co_return std::unexpected(std::move(queried.error()));
    co_return encode(*queried);
}

platform::Task<ReviewAnswer> review_operations(DesktopState& state, ProfileIdentity profile,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The listing and lookup calls are plain calls, not awaited ones, so nothing suspends between
    // the profile check and the answer.
    co_return answer(coordinator->review_operations());
}

platform::Task<ReviewAnswer> review_operations_page(DesktopState& state, ProfileIdentity profile,
                                                    std::optional<std::int64_t> before,
                                                    std::optional<std::string> task_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // An absent task stays absent instead of becoming empty text. The view borrows from task_id,
    // which lives in the coroutine frame until the call is done.
    std::optional<std::string_view> task;
    if (task_id) task = *task_id;
    co_return answer(coordinator->review_operations_page(before, task));
}

// Looks up one operation by task and operation id together; both are passed on as received, and an
// unknown pair is left to the coordinator to report.
platform::Task<ReviewAnswer> review_operation(DesktopState& state, ProfileIdentity profile,
                                              std::string task_id, std::string operation_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return answer(coordinator->review_operation(task_id, operation_id));
}

// Registration operations are looked up by their own id alone, with no task to narrow them.
platform::Task<ReviewAnswer> review_registration_operation(DesktopState& state,
                                                           ProfileIdentity profile,
                                                           std::string operation_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return answer(coordinator->review_registration_operation(operation_id));
}

// Pages with the same kind of before value as the task operations, but has no task filter.
platform::Task<ReviewAnswer> review_registration_operations_page(
    DesktopState& state, ProfileIdentity profile, std::optional<std::int64_t> before,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    co_return answer(coordinator->review_registration_operations_page(before));
}

platform::Task<ReviewAnswer> mutate_review(DesktopState& state, ProfileIdentity profile,
                                           ReviewMutation request,
                                           std::optional<std::string> operation_id,
    Withdrawal withdrawal) {
    // Even the refusal of a Publish waits for the lock, and a failed wait is reported first.
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    // Before the guard: the answer even with no workspace or while shutting down.
    if (std::holds_alternative<ReviewMutation::Publish>(request.kind))
        co_return refused(sentences::publish_from_source);
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The operation id is passed on even when it is absent, so the choice of an id is left to the
    // coordinator.
    auto saved = co_await coordinator->mutate_review(std::move(request), std::move(operation_id));
    co_return answer(std::move(saved));
}

// Resends a saved operation named only by its id, whatever its kind. The agent form below adds a
// filter, so a route open to agents must use that one.
platform::Task<ReviewAnswer> retry_review_operation(DesktopState& state, ProfileIdentity profile,
                                                    std::string operation_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto retried = co_await coordinator->retry_review_operation(std::move(operation_id));
    co_return answer(std::move(retried));
}

platform::Task<ReviewAnswer> retry_agent_review_operation(DesktopState& state,
                                                          ProfileIdentity profile,
                                                          std::string operation_id,
    Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, std::move(withdrawal));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // An agent may not send again what only a person may decide.
    auto retried = co_await coordinator->retry_review_operation(
        std::move(operation_id),
        [](const torvi_client::reviews::Operation& saved) -> std::optional<std::string> {
            // The saved request is judged because the caller supplies nothing but an id. Nullopt
            // lets the retry go ahead; a sentence refuses it and is the reason given. A saved
            // DecideReview, for instance, is turned down here although the plain retry would
            // resend it.
            if (!needs_a_person(saved.request)) return std::nullopt;
            return std::string(sentences::review_retry_through_interface);
        });
    co_return answer(std::move(retried));
}

}  // namespace torvi::shell::reviews
