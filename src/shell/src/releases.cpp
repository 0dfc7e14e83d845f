/*
 * Runs the release commands: queries, previews, changes, retries and the listing of recorded
 * operations. Each one takes the operation lock through take, which can fail, then gets a
 * coordinator for the caller's profile, makes one coordinator call and turns its result into JSON
 * text or an error sentence. The first step that fails ends the command with its own sentence, so
 * the coordinator call runs only after the lock and the profile check have succeeded.
 */
#include "torvi/shell/releases.h"

#include <utility>

#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"

namespace torvi::shell::releases {

namespace {

// The release calls below share one error type, so this needs no template.
ReleaseAnswer answer(std::expected<nlohmann::json, torvi_client::ClientError> result) {
    if (!result) return std::unexpected(result.error().sentence());
    return encode(*result);
}

}  // namespace

platform::Task<ReleaseAnswer> release_query(DesktopState& state, ProfileIdentity profile,
                                            torvi_tasks::releases::ReleaseQuery query,
                                            Withdrawal withdrawal) {
    // Waiting for the lock can end in an error instead of a guard. The withdrawal is given to this
    // step alone; the later steps do not receive it. On success the guard stays in held, and so
    // keeps the lock, until the coroutine ends.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto queried = co_await coordinator->release_query(std::move(query));
    co_return answer(std::move(queried));
}

platform::Task<ReleaseAnswer> preview_release(DesktopState& state, ProfileIdentity profile,
                                              torvi_tasks::releases::ReleaseMutation request,
                                              Withdrawal withdrawal) {
    // Takes the same kind of request as mutate_release, so a caller can preview a change and then
    // submit the identical one.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto previewed = co_await coordinator->preview_release(std::move(request));
    co_return answer(std::move(previewed));
}

platform::Task<ReleaseAnswer> mutate_release(DesktopState& state, ProfileIdentity profile,
                                             torvi_tasks::releases::ReleaseMutation request,
                                             std::optional<std::string> operation_id,
                                             Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The operation id is handed on as it came, absent included; none is made up here.
    auto saved = co_await coordinator->mutate_release_with_operation_id(std::move(request),
                                                                        std::move(operation_id));
    co_return answer(std::move(saved));
}

platform::Task<ReleaseAnswer> retry_release_operation(DesktopState& state, ProfileIdentity profile,
                                                      std::string operation_id,
                                                      Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Only the id is sent. The caller does not repeat the original request, so the coordinator has
    // to find it from the id.
    auto retried = co_await coordinator->retry_release_operation(std::move(operation_id));
    co_return answer(std::move(retried));
}

platform::Task<ReleaseAnswer> release_operations(DesktopState& state, ProfileIdentity profile,
                                                 Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Answered without a suspension, but still under the lock, so no other command that takes this
    // lock runs in between.
    co_return answer(coordinator->release_operations());
}

platform::Task<ReleaseAnswer> release_operation(DesktopState& state, ProfileIdentity profile,
                                                std::string operation_id, Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Passed without a move: the parameter lives in the coroutine frame and so outlasts the call.
    co_return answer(coordinator->release_operation(operation_id));
}

platform::Task<ReleaseAnswer> release_operations_page(DesktopState& state, ProfileIdentity profile,
                                                      std::optional<std::int64_t> before,
                                                      std::optional<std::string> release_id,
                                                      Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The view points into release_id, which lives in the coroutine frame until after the call. An
    // absent id stays absent, while an empty string would still be passed as a given value.
    std::optional<std::string_view> release;
    if (release_id) release = *release_id;
    // before is passed on unchanged, so leaving it out reaches the coordinator as an empty
    // optional and not as zero.
    co_return answer(coordinator->release_operations_page(before, release));
}

}  // namespace torvi::shell::releases
