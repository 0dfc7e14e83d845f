#pragma once
// The client cache database of one stored profile: its core tables, the one
// transaction that saves a new master view, and the loaders that rebuild the
// view's journal fields from their tables. Every call runs under the
// coordinator's cache lock, on the Store's connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "torvi_client/client_error.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_client/store.h"

namespace torvi_client {

// Events older than this many cursors below the view's are forgotten.
inline constexpr std::int64_t kSeenWindow = 1024;

// Creates the core tables when absent (identity, canonical, seen, outbox,
// task_creation with its request column, feedback_receipts, cache_refresh).
std::expected<void, ClientError> create_core_tables(sqlite::Database& database);

// The event a save applies: its stream cursor and id.
struct AppliedEvent {
    std::int64_t cursor = 0;
    std::string event_id;
};

// Saves the view in one transaction: receipts for confirmed comments, the
// outbox pruned of comments whose feedback row arrived, receipts trimmed, the
// journal fields reloaded, the stripped copy stored, the event recorded and
// the seen window trimmed. On success the reloaded view becomes the Store's
// master view; on failure nothing is changed, in the file or in the Store.
std::expected<void, ClientError> save(Store& store, ClientView view,
                                      const std::optional<AppliedEvent>& event = std::nullopt);

// The journals, as the view carries them.
std::expected<std::vector<PendingComment>, ClientError> load_pending(sqlite::Database& database);
std::expected<std::vector<FeedbackReceipt>, ClientError> load_feedback_receipts(
    sqlite::Database& database);
std::expected<std::optional<PendingTaskCreation>, ClientError> load_task_creation(
    sqlite::Database& database);

// The copy of a view that the canonical row stores: no pending comments, no
// pending task creation, no local worktrees, "offline" and no error.
ClientView saved_copy(const ClientView& view);

}  // namespace torvi_client
