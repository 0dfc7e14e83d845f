#pragma once
// The client cache database of one stored profile: its core tables, the one
// transaction that saves a new master view, and the loaders that rebuild the
// view's journal fields from their tables. Every call runs under the
// coordinator's cache lock, on the Store's connection.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_client/store.h"

namespace torvi_client {

// Events older than this many cursors below the view's are forgotten.
inline constexpr std::int64_t kSeenWindow = 1024;

// The core tables, each created when absent. The opening creates them one
// step at a time, in this order, with the feature tables between the last
// two; `create_core_tables` runs every step at once.
//
// identity, canonical, seen and outbox, as one batch of statements (the
// opening puts its pragmas in front of it).
inline constexpr std::string_view kStateTables =
    "CREATE TABLE IF NOT EXISTS identity (id INTEGER PRIMARY KEY CHECK(id=1), value TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS canonical (id INTEGER PRIMARY KEY CHECK(id=1), value TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS seen (cursor INTEGER PRIMARY KEY, event_id TEXT NOT NULL "
    "UNIQUE);"
    "CREATE TABLE IF NOT EXISTS outbox (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, body TEXT "
    "NOT NULL, task_version INTEGER NOT NULL, state TEXT NOT NULL, error TEXT, feedback_id "
    "TEXT);";
// task_creation, and its request column when a file predates it.
std::expected<void, ClientError> create_task_creation_table(sqlite::Database& database);
std::expected<void, ClientError> create_feedback_receipts_table(sqlite::Database& database);
std::expected<void, ClientError> create_cache_refresh_table(sqlite::Database& database);
// Every core table.
std::expected<void, ClientError> create_core_tables(sqlite::Database& database);
// What a damaged cache's replacement carries of the core tables: the device's own journals
// (the saved view, the event window and the marks come back with the snapshot).
inline constexpr CarriedTable kCoreCarriedTables[] = {
    {"outbox", CarriedTable::Counted::comments, "1"},
    {"feedback_receipts"},
    {"task_creation", CarriedTable::Counted::operations, "1"},
};

// The event a save applies: its stream cursor and id.
struct AppliedEvent {
    std::int64_t cursor = 0;
    std::string event_id;
};

// The refresh marks a save of a full snapshot writes (version 1), one per
// feature whose data the snapshot carried.
struct RefreshMarks {
    bool feedback_chronology = false;
    bool task_lifecycle = false;
    bool review_decisions = false;

    bool operator==(const RefreshMarks&) const = default;
};

// A feature's own write that commits with a save, or not at all: it runs on
// the connection inside the save's transaction, before anything else, and
// its failure rolls the whole save back.
using SaveStep = std::function<std::expected<void, ClientError>(sqlite::Database&)>;

// Saves the view in one transaction: `first_step`, when given, then receipts
// for confirmed comments, the outbox pruned of comments whose feedback row
// arrived, receipts trimmed, the journal fields reloaded, the stripped copy
// stored, the event recorded, the seen window trimmed and the requested refresh marks written. `events` are
// the events the view applies, each recorded in `seen`. On success the
// reloaded view becomes the Store's master view (`refreshed` is left to the
// caller); on failure nothing is changed, in the file or in the Store.
std::expected<void, ClientError> save(Store& store, ClientView view,
                                      std::span<const AppliedEvent> events = {},
                                      const RefreshMarks& marks = {},
                                      const SaveStep& first_step = {});

// Whether the marker of that name is set (its row holds a version above 0).
std::expected<bool, ClientError> refresh_mark_set(sqlite::Database& database,
                                                  std::string_view name);

// The journals, as the view carries them.
std::expected<std::vector<PendingComment>, ClientError> load_pending(sqlite::Database& database);
std::expected<std::vector<FeedbackReceipt>, ClientError> load_feedback_receipts(
    sqlite::Database& database);
std::expected<std::optional<PendingTaskCreation>, ClientError> load_task_creation(
    sqlite::Database& database);

// Refills the view's journal fields from their tables (pending comments,
// feedback receipts, the pending task creation, local worktrees) and puts its
// feedback in feedback order.
std::expected<void, ClientError> reload_journals(sqlite::Database& database, ClientView& view);

// The text the canonical row stores for a view into `text` (replacing what it held): the view
// without its pending comments, pending task creation and local worktrees, "offline" and with
// no error. Written without making a copy: the view is left as it was.
void write_saved_text(ClientView& view, std::string& text);
// The same text, returned.
std::string saved_text(ClientView view);

}  // namespace torvi_client
