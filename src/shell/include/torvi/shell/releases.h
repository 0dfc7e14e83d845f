#pragma once
// The task group (release) commands on both routes: the interface's (arguments from the page)
// and the control executor's (the payload's fields), which call these same functions. Each
// waits for the operation lock and holds it until its answer is built, service exchanges
// included; runs `releases::checked_coordinator`; calls one coordinator operation; and answers
// its JSON text or its sentence unchanged (a release rule's snake_case code where the
// coordinator gives one). The journal, the query cache and every reply check are the
// coordinator's. Tasks of the asynchronous runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi::shell::releases {

using ReleaseAnswer = std::expected<std::string, std::string>;
using torvi_bridge::agent::ProfileIdentity;

// {"data", "error", "stale"}: out of reach, the stored reply (null when none) marked stale.
platform::Task<ReleaseAnswer> release_query(DesktopState& state, ProfileIdentity profile,
                                            torvi_tasks::releases::ReleaseQuery query,
                                            Withdrawal withdrawal = {});
// The service's preview of a plan import; nothing is saved.
platform::Task<ReleaseAnswer> preview_release(DesktopState& state, ProfileIdentity profile,
                                              torvi_tasks::releases::ReleaseMutation request,
                                              Withdrawal withdrawal = {});
// The saved release operation after the attempt.
platform::Task<ReleaseAnswer> mutate_release(DesktopState& state, ProfileIdentity profile,
                                             torvi_tasks::releases::ReleaseMutation request,
                                             std::optional<std::string> operation_id,
                                             Withdrawal withdrawal = {});
platform::Task<ReleaseAnswer> retry_release_operation(DesktopState& state, ProfileIdentity profile,
                                                      std::string operation_id,
                                                      Withdrawal withdrawal = {});
// The journal's rows: every pending operation and the newest settled ones, oldest first.
platform::Task<ReleaseAnswer> release_operations(DesktopState& state, ProfileIdentity profile,
                                                 Withdrawal withdrawal = {});
// The saved operation of that identity, or null.
platform::Task<ReleaseAnswer> release_operation(DesktopState& state, ProfileIdentity profile,
                                                std::string operation_id,
                                                Withdrawal withdrawal = {});
// {"next_before", "operations"}, newest first.
platform::Task<ReleaseAnswer> release_operations_page(DesktopState& state, ProfileIdentity profile,
                                                      std::optional<std::int64_t> before,
                                                      std::optional<std::string> release_id,
                                                      Withdrawal withdrawal = {});

}  // namespace torvi::shell::releases
