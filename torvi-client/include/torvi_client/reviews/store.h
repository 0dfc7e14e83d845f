#pragma once
// The review client's tables in the cache database: their creation and
// migration at opening, the journal of review commands (`review_operations`)
// with its history trim, lookups and raw pages, the task a command belongs
// to, and the statements the journal's rules apply. Every function runs on
// the Store's connection under the coordinator's cache lock, and every
// failed statement or unreadable stored text gives "Local cache could not be
// read or saved.".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/reviews/operation.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_client/store.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace torvi_client::reviews {

// Confirmed operations the history keeps; pending and failed ones all stay.
inline constexpr std::int64_t kKeptConfirmed = 50;
// New commands are refused while this many operations await confirmation.
inline constexpr std::int64_t kMaxPending = 10;
// Rows a raw page reads: one more than a page lists, to tell whether another
// page follows.
inline constexpr std::int64_t kPageRows = 21;
// Receipts of at most this many bytes of text are listed whole; a page must
// still hold the row of a longer one, which it lists in its listing form.
inline constexpr std::size_t kListedReceiptBytes = 65'536;

// Creates the three tables when absent, adds `error_code`, `task_id` and
// `receipt_listing` to a journal that predates them, fills in the task of rows whose request has a
// top-level "task_id", and trims the history. Each step is idempotent and
// runs on its own, so a later opening completes an interrupted one.
std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries: the journal and the publication sources (the
// query cache comes back from the service).
inline constexpr CarriedTable kCarriedTables[] = {
    {"review_operations", CarriedTable::Counted::operations, "state='pending'"},
    {"review_sources"},
};

// Deletes the oldest confirmed operations beyond the newest 50.
std::expected<void, ClientError> trim_history(sqlite::Database& database);

// The operation stored under exactly this identifier (callers pass the
// canonical text), or none.
std::expected<std::optional<Operation>, ClientError> find_operation(sqlite::Database& database,
                                                                    std::string_view operation_id);

// One raw history page, newest first, at most 21 rows: each row number with
// its listing object (all seven keys, absent values null, the request
// without its "snapshot", the receipt in its listing form when it has one).
// `before` keeps rows below that row number, `task_id` those of that task,
// `registrations_only` the workspace-level repository registrations.
std::expected<std::vector<std::pair<std::int64_t, nlohmann::json>>, ClientError> public_operations(
    sqlite::Database& database, std::optional<std::int64_t> before,
    std::optional<std::string_view> task_id, bool registrations_only);

// The task a command belongs to, in canonical text when it is a UUID; none
// for a repository registration. A decision takes the task of the cached
// reply to its exact review request, a resolution that of its feedback in
// the view; without them it is refused with their sentences.
std::expected<std::optional<std::string>, ClientError> operation_task(
    Store& store, const torvi_tasks::reviews::ReviewMutation& request);

// The journal's statements, as the command journal applies them.
//
// The newest operation whose stored request text is exactly `request_text`.
std::expected<std::optional<std::string>, ClientError> newest_identical(
    sqlite::Database& database, std::string_view request_text);
// How many operations await confirmation.
std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database);
// Saves a new pending operation and trims the history, as one unit: inside
// the caller's transaction it nests, else it is its own transaction.
std::expected<void, ClientError> insert_operation(sqlite::Database& database,
                                                  std::string_view operation_id,
                                                  std::string_view request_text,
                                                  std::optional<std::string_view> task_id);
// The text of a receipt's listing form: none when its text is listed whole;
// else the members that say what the service recorded (the action, the
// identifiers, hashes and versions, "resolved"), each only when it is a
// number, a boolean or a text of at most 128 bytes.
std::expected<std::optional<std::string>, ClientError> receipt_listing(
    const nlohmann::json& receipt, std::string_view receipt_text);
// Stores the service's receipt (and its listing form, when it has one) on a
// pending operation and clears its error.
std::expected<void, ClientError> store_receipt(sqlite::Database& database,
                                               std::string_view operation_id,
                                               std::string_view receipt_text,
                                               std::optional<std::string_view> listing_text);
// Marks the operation confirmed, clears its error and trims the history, as
// one unit.
std::expected<void, ClientError> confirm_operation(sqlite::Database& database,
                                                   std::string_view operation_id);
// Records a failed attempt on a pending operation: its new state ("failed"
// or still "pending"), the sentence and the service code, if any.
std::expected<void, ClientError> record_failure(sqlite::Database& database,
                                                std::string_view operation_id,
                                                std::string_view new_state, std::string_view error,
                                                std::optional<std::string_view> error_code);

}  // namespace torvi_client::reviews
