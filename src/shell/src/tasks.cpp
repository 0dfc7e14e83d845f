/*
 * Runs the shell's task commands against the workspace coordinator and turns each outcome into
 * encoded JSON or a sentence for the user. Each command first takes the operation lock, then
 * obtains the coordinator, and keeps the lock until it returns. The commands in the inner
 * namespace also take a profile and a withdrawal, so their wait for the lock can be called off.
 */
#include "torvi/shell/tasks.h"

#include <utility>

#include "torvi/shell/encode.h"
#include "torvi/shell/guard.h"
#include "torvi/shell/sentences.h"

namespace torvi::shell {

namespace {

using torvi_client::ClientError;

// Flattens a client result: an error becomes its sentence, and a value is passed to encode, whose
// own failure is returned as the answer.
template <class T>
TaskAnswer answer(std::expected<T, ClientError> result) {
    if (!result) return std::unexpected(result.error().sentence());
    return encode(*result);
}

// By reference: g++ 12 at -O2 took the moved copy's view for maybe unset once a batch inlined it.
TaskAnswer view_answer(const std::expected<torvi_client::SharedView, ClientError>& result) {
    if (!result) return std::unexpected(result.error().sentence());
    // Dereferenced twice, once for the expected and once for the shared view it holds.
    return encode(**result);
}

}  // namespace

platform::Task<TaskAnswer> create_task(DesktopState& state, std::string title) {
    // The guard lives in the coroutine frame, so it stays held across the awaits below and other
    // work that needs this lock cannot interleave. The review watcher skips its tick meanwhile.
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto created = co_await coordinator->create_task(std::move(title));
    co_return view_answer(created);
}

platform::Task<TaskAnswer> add_feedback(DesktopState& state, std::string task_id, std::string body,
                                        std::optional<std::string> operation_id) {
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // Not awaited, unlike the creation calls: the coordinator's result is there when the call
    // returns.
    co_return view_answer(coordinator->add_feedback(task_id, body, std::move(operation_id)));
}

platform::Task<TaskAnswer> create_task_with_receipt(
    DesktopState& state, std::string title, std::optional<std::string> description,
    std::optional<std::string> assignee_user_id,
    std::optional<torvi_tasks::lifecycle::TaskCreateGroup> group) {
    auto held = co_await state.operation_lock.lock();
    auto coordinator = co_await state.coordinator();
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // With no assignee given, the task goes to the user of the current view. If the view has no
    // user ID, the command is refused before anything is sent for creation.
    if (!assignee_user_id) {
        const torvi_client::SharedView view = coordinator->view();
        if (!view->user_id) co_return std::unexpected(std::string(sentences::task_needs_user));
        assignee_user_id = *view->user_id;
    }
    // A missing description is passed on as empty text, so the two cannot be told apart from here
    // on.
    torvi_tasks::lifecycle::TaskCreate request{std::move(title), std::move(*assignee_user_id),
                                               description.value_or(std::string()),
                                               std::move(group)};
    auto created = co_await coordinator->create_task_from_request(std::move(request));
    if (!created) co_return std::unexpected(created.error().sentence());
    auto view = encode(*created->view);
    if (!view) co_return std::unexpected(std::move(view.error()));
    auto task_id = encode(created->task_id);
    if (!task_id) co_return std::unexpected(std::move(task_id.error()));
    // Both parts are already encoded JSON, so they are joined as they stand. Quoting or escaping
    // them again would turn them into strings.
    co_return "{\"view\":" + *view + ",\"task_id\":" + *task_id + "}";
}

namespace tasks {

platform::Task<TaskAnswer> update_task(DesktopState& state, ProfileIdentity profile,
                                       std::string task_id,
                                       torvi_tasks::lifecycle::TaskEdit request,
                                       std::optional<std::string> operation_id,
                                       Withdrawal withdrawal) {
    // The withdrawal counts only while waiting for the lock. Once the lock is held it is not
    // looked at again, so an edit that has begun runs to its end.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // Asked for only after the lock is held, so no other operation under this lock can come
    // between obtaining the coordinator and using it.
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto updated = co_await coordinator->update_task(std::move(task_id), std::move(request),
                                                     std::move(operation_id));
    co_return answer(std::move(updated));
}

platform::Task<TaskAnswer> retry_task_edit(DesktopState& state, ProfileIdentity profile,
                                           std::string operation_id, Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The earlier edit is named by its operation ID alone; its content is not passed again.
    auto retried = co_await coordinator->retry_task_edit(std::move(operation_id));
    co_return answer(std::move(retried));
}

platform::Task<TaskAnswer> task_edit_operations(DesktopState& state, ProfileIdentity profile,
                                                std::optional<std::int64_t> before,
                                                Withdrawal withdrawal) {
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    // The optional bound is handed on unchanged, so a caller that gives none leaves the choice of
    // page to the coordinator.
    co_return answer(coordinator->task_edit_operations_page(before));
}

platform::Task<TaskAnswer> task_query(DesktopState& state, ProfileIdentity profile,
                                      torvi_tasks::lifecycle::TaskQuery query,
                                      Withdrawal withdrawal) {
    // Even a query takes the operation lock, so it waits behind a change in progress.
    auto held = co_await take(state.operation_lock, withdrawal);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto coordinator = co_await checked_coordinator(state, profile);
    if (!coordinator) co_return std::unexpected(std::move(coordinator.error()));
    auto queried = co_await coordinator->task_query(std::move(query));
    co_return answer(std::move(queried));
}

}  // namespace tasks

}  // namespace torvi::shell
