#pragma once
// The connection state rules: a connection's state is computed again from its
// stored record, the time and the coordinator's current view whenever it is
// needed, and these predicates say whether a binding, a delivery or an offer
// is still the current one on the service. Pure functions: they read a view
// and a record (`refresh` writes into the record it is given), never a lock,
// the database or the network; any thread. Callers take the coordinator's
// view first and then, for a stored record, the engine's store mutex.
//
// Row comparisons: a text match needs a JSON string equal byte for byte; an
// optional match pairs a string with a present text or a non-string with an
// absent one; an integer is a JSON integer within signed 64 bits; JSON
// equality is type-strict and counts a missing member as null.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_client/client_view.h"
#include "torvi_connectors/connector_error.h"
#include "torvi_connectors/records.h"

namespace torvi_connectors {

using torvi_client::ClientView;
using torvi_client::ServerRow;

// Lifetimes, in seconds from preparation: unbound, then bound.
inline constexpr std::uint64_t kPairingWindow = 600;
inline constexpr std::uint64_t kBoundLifetime = 86'400;

// True for the final states "revoked", "expired", "stale" and "error".
bool final_state(std::string_view state);
bool terminal(const ConnectionView& view);

// The record's receipts not yet accepted by the service: 0 for a final
// record, else one per provided and one per acknowledged offer not yet
// synced, over the offers that are not terminal.
std::uint64_t pending(const Record& record);

// Recomputes the view's `binding_id`, `pending_receipts`, `state` and, for a
// final state it sets, `error`, at `now` (seconds since the Unix epoch). A
// final state is kept as it is.
void refresh(Record& record, const ClientView& view, std::uint64_t now);

// The index of the first offer of that delivery that was provided, or the
// not-authorized sentence.
ConnectorResult<std::size_t> provisioned(const std::vector<Attempt>& attempts,
                                         std::string_view delivery_id);

// Whether the connection's binding is the current one on the service.
bool binding_current(const Record& record, const ClientView& view);

// Whether a delivery row of the view is a current delivery for this connection.
bool delivery_current(const Record& record, const ClientView& view, const ServerRow& delivery);

// Whether an offer still refers to a current delivery.
bool attempt_current(const Record& record, const ClientView& view, const Attempt& attempt);

// Whether the folder lies in one of the worktrees: its working tree (the
// nearest folder, itself first, holding a ".git" entry, after every link is
// resolved) has the same path components as one of the worktrees' paths.
bool cwd_allowed(const std::filesystem::path& folder,
                 const std::vector<WorktreeContext>& worktrees);

// The path's components, empty ones (a trailing separator) left out.
std::vector<std::string> components(const std::filesystem::path& path);

// Whether the folder holds a ".git" entry that is a directory or a file (a
// linked worktree's), not followed through a link.
bool holds_git_entry(const std::filesystem::path& folder);

// Row look-ups: the first row of the list that satisfies the condition, or null.
// A `tasks` row with the id whose assignee is the view's user (not a string
// when the view has no user).
const ServerRow* assigned_task(const ClientView& view, std::string_view task_id);
// The first `bindings` row of the task.
const ServerRow* task_binding(const ClientView& view, std::string_view task_id);
// A `group_bindings` row of the group whose `id` optionally matches.
const ServerRow* group_binding_by_binding(const ClientView& view, std::string_view group_id,
                                          const std::optional<std::string>& binding_id);
// A `group_bindings` row of the group whose `session_id` optionally matches.
const ServerRow* group_binding_by_session(const ClientView& view, std::string_view group_id,
                                          const std::optional<std::string>& session_id);
// The feedback row (task or group list) whose `id` equals the delivery's `feedback_id`.
const ServerRow* feedback_of_delivery(const ClientView& view, bool group,
                                      const ServerRow& delivery);
// The task feedback row with that id, that integer version and that task.
const ServerRow* feedback_version(const ClientView& view, std::string_view feedback_id,
                                  std::int64_t version, std::string_view task_id);

// Removes every record in a final state; the removed connection ids in list order.
std::vector<std::string> prune(std::vector<Record>& records);

// Copies of the records whose state, refreshed at `now`, is final and whose
// staged images have not been discarded yet, in list order.
std::vector<Record> cleanup_candidates(const std::vector<Record>& records, const ClientView& view,
                                       std::uint64_t now);

}  // namespace torvi_connectors
