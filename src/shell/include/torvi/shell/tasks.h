#pragma once
// The task commands on both routes: the interface's (arguments from the page) and the control
// executor's (the payload's fields), which call these same functions. Each waits for the
// operation lock and holds it until its answer is built, service exchanges included; runs its
// guard; calls one coordinator operation; and answers its JSON text or its sentence unchanged
// (a record rule's snake_case code where the coordinator gives one).
//
// Guards: the commands without a profile (`create_task`, `add_feedback`,
// `create_task_with_receipt`) need only a connection and also run while the application shuts
// down; the `tasks` module's commands run `tasks::checked_coordinator`. Tasks of the
// asynchronous runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_tasks/lifecycle/task_create.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace torvi::shell {

using TaskAnswer = std::expected<std::string, std::string>;

// A plain task for the connected user; the client view after it.
platform::Task<TaskAnswer> create_task(DesktopState& state, std::string title);

// Queues a comment in the outbox; the client view after it.
platform::Task<TaskAnswer> add_feedback(DesktopState& state, std::string task_id, std::string body,
                                        std::optional<std::string> operation_id);

// A task through the creation journal, assigned to the connected user unless an assignee is
// given, with an empty brief unless one is; {"view", "task_id"} in that order, the view the
// one the creation returned.
platform::Task<TaskAnswer> create_task_with_receipt(
    DesktopState& state, std::string title, std::optional<std::string> description,
    std::optional<std::string> assignee_user_id,
    std::optional<torvi_tasks::lifecycle::TaskCreateGroup> group);

namespace tasks {

using torvi_bridge::agent::ProfileIdentity;

// The saved task edit after the attempt.
platform::Task<TaskAnswer> update_task(DesktopState& state, ProfileIdentity profile,
                                       std::string task_id,
                                       torvi_tasks::lifecycle::TaskEdit request,
                                       std::optional<std::string> operation_id,
                                       Withdrawal withdrawal = {});
platform::Task<TaskAnswer> retry_task_edit(DesktopState& state, ProfileIdentity profile,
                                           std::string operation_id, Withdrawal withdrawal = {});
// {"operations", "next_before"}.
platform::Task<TaskAnswer> task_edit_operations(DesktopState& state, ProfileIdentity profile,
                                                std::optional<std::int64_t> before,
                                                Withdrawal withdrawal = {});
// {"data", "error", "stale"}: out of reach, the stored reply (null when none) marked stale.
platform::Task<TaskAnswer> task_query(DesktopState& state, ProfileIdentity profile,
                                      torvi_tasks::lifecycle::TaskQuery query,
                                      Withdrawal withdrawal = {});

}  // namespace tasks

}  // namespace torvi::shell
