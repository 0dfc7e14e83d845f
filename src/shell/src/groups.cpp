/*
 * Runs the group feedback commands as coroutines that give back either JSON text or a sentence for
 * the user. Each one takes the operation lock, gets a coordinator through checked for the caller's
 * profile, makes one coordinator call and hands the result to answer. The lock is held until the
 * coroutine ends, so the profile check and the call it allows belong to the same turn.
 */
#include "torvi/shell/groups.h"

#include <utility>

#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"
#include "torvi_client/connector/command_failure.h"

namespace torvi::shell::groups {

namespace {

// Works with whatever error type a coordinator call fails with, as long as sentence() can build a
// std::string. The text is copied because the result it comes from is gone once this returns.
template <class Failure>
GroupAnswer answer(std::expected<nlohmann::json, Failure> result) {
    if (!result) return std::unexpected(std::string(result.error().sentence()));
    return encode(*result);
}

}  // namespace

platform::Task<GroupAnswer> publish_group_feedback(DesktopState& state, ProfileIdentity profile,
                                                   std::string operation_id,
                                                   torvi_tasks::groups::GroupFeedback request) {
    // Never read, but it must stay a named local: a discarded guard would give up the lock at the
    // end of this statement.
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto saved = co_await coordinator->publish_group_feedback(std::move(operation_id),
                                                              std::move(request));
    co_return answer(std::move(saved));
}

platform::Task<GroupAnswer> group_context(DesktopState& state, ProfileIdentity profile,
                                          std::string group_id, std::string binding_id,
                                          std::int64_t generation) {
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto page = co_await coordinator->group_context_page(std::move(group_id),
                                                         std::move(binding_id), generation);
    co_return answer(std::move(page));
}

platform::Task<GroupAnswer> retry_group_feedback(DesktopState& state, ProfileIdentity profile,
                                                 std::string operation_id) {
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto retried = co_await coordinator->retry_group_feedback(std::move(operation_id));
    co_return answer(std::move(retried));
}

platform::Task<GroupAnswer> group_feedback_operations(DesktopState& state,
                                                      ProfileIdentity profile) {
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await checked(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The coordinator answers this one without a suspension, still under the lock.
    co_return answer(coordinator->group_feedback_operations());
}

}  // namespace torvi::shell::groups
