#pragma once
// The review commands on both routes: the interface's (arguments from the page) and the
// control executor's (the payload's fields), which call these same functions after their own
// validation and shutdown check. Each waits for the operation lock (giving up at that wait
// when its control client withdraws) and holds it until its answer is built, service
// exchanges included; runs `reviews::checked` (shutting down, a connection, `profile` equal
// byte for byte to the view's identity); calls the coordinator; and answers its JSON text or
// the `ClientError` sentence unchanged (a review rule's snake_case code where the coordinator
// gives one). None publishes or emits by itself: a change raises the view's
// `review_revision`, which the view forwarder sends as "torvi://state". Tasks of the
// asynchronous runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "torvi/platform/async.h"
#include "torvi/shell/desktop_state.h"
#include "torvi/shell/withdrawal.h"
#include "torvi_bridge/agent/profile_identity.h"
#include "torvi_client/coordinator.h"
#include "torvi_tasks/reviews/review_mutation.h"
#include "torvi_tasks/reviews/review_query.h"

namespace torvi::shell::reviews {

using ReviewAnswer = std::expected<std::string, std::string>;
using torvi_bridge::agent::ProfileIdentity;

// `Coordinator::review_query` as the review commands answer it: out of reach, a query that
// was never answered before (its cached data null) fails with the unreachable sentence.
platform::Task<std::expected<nlohmann::json, std::string>> query_review(
    const torvi_client::Coordinator& coordinator, torvi_tasks::reviews::ReviewQuery query);

// {"data", "error", "stale"}: the query as received. Out of reach, a query asked before
// answers its cached data marked stale with the unreachable sentence; one never asked fails
// with that sentence.
platform::Task<ReviewAnswer> review_query(DesktopState& state, ProfileIdentity profile,
                                          torvi_tasks::reviews::ReviewQuery query,
    Withdrawal withdrawal = {});

// The history: journal reads only, nothing sent or changed. List items carry all seven keys
// (absent ones null), single reads leave absent keys out; no request carries its "snapshot".
// The newest at most 20 operations of all tasks and registrations, oldest first.
platform::Task<ReviewAnswer> review_operations(DesktopState& state, ProfileIdentity profile,
    Withdrawal withdrawal = {});
// {"next_before", "operations"}, newest first: one task's when `task_id` is given.
platform::Task<ReviewAnswer> review_operations_page(DesktopState& state, ProfileIdentity profile,
                                                    std::optional<std::int64_t> before,
                                                    std::optional<std::string> task_id,
    Withdrawal withdrawal = {});
// The task's saved operation of that identity, or null.
platform::Task<ReviewAnswer> review_operation(DesktopState& state, ProfileIdentity profile,
                                              std::string task_id, std::string operation_id,
    Withdrawal withdrawal = {});
// The saved repository registration of that identity, or null.
platform::Task<ReviewAnswer> review_registration_operation(DesktopState& state,
                                                           ProfileIdentity profile,
                                                           std::string operation_id,
    Withdrawal withdrawal = {});
platform::Task<ReviewAnswer> review_registration_operations_page(
    DesktopState& state, ProfileIdentity profile, std::optional<std::int64_t> before,
    Withdrawal withdrawal = {});

// The saved operation after the attempt. A "publish" request is refused once the lock is
// held and before the guard: publications are built from a saved source only.
platform::Task<ReviewAnswer> mutate_review(DesktopState& state, ProfileIdentity profile,
                                           torvi_tasks::reviews::ReviewMutation request,
                                           std::optional<std::string> operation_id,
    Withdrawal withdrawal = {});

// The interface's retry: the saved operation of that identity executed again exactly as
// stored; a confirmed or failed one comes back unchanged with nothing sent.
platform::Task<ReviewAnswer> retry_review_operation(DesktopState& state, ProfileIdentity profile,
                                                    std::string operation_id,
    Withdrawal withdrawal = {});
// The control route's retry: the same steps, with review decisions and thread resolutions
// refused between the lookup and the send (nothing sent, the review lock released).
platform::Task<ReviewAnswer> retry_agent_review_operation(DesktopState& state,
                                                          ProfileIdentity profile,
                                                          std::string operation_id,
    Withdrawal withdrawal = {});

}  // namespace torvi::shell::reviews
