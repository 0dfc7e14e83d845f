#pragma once
// The task edit journal: one saved edit (`Operation`), kept whole as the JSON
// text form in the `value` column of `task_edit_operations`, and the journal's
// statements. The same module keeps the task query cache, whose table is
// created here too.
//
// Text form of an operation (the stored value): "operation_id", "task_id",
// "request" (the edit's text form), "state", "receipt", "error", "error_code"
// in that order, absent members as null. Value form (what callers get): the
// same members, keys sorted. Reading a stored value skips unknown members,
// takes a missing member and null alike, and refuses a member given twice.
//
// Thread contract: the record is plain data (any thread); every function that
// takes a connection runs under the coordinator's cache lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_client/client_error.h"
#include "torvi_client/carried_table.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/lifecycle/task_edit.h"
#include "torvi_tasks/lifecycle/task_query.h"

namespace torvi_client::lifecycle {

// The states of a saved edit.
namespace state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

// A new edit is refused while this many are pending.
inline constexpr std::int64_t kPendingLimit = 10;
// History pages: at most this many operations and this many bytes of stored text.
inline constexpr std::size_t kPageOperations = 20;
inline constexpr std::size_t kPageBytes = 491'520;

struct Operation {
    std::string operation_id;
    std::string task_id;
    torvi_tasks::lifecycle::TaskEdit request;
    std::string state;
    std::optional<nlohmann::json> receipt;
    std::optional<std::string> error;
    std::optional<std::string> error_code;

    bool operator==(const Operation&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation_id", &Operation::operation_id),
                            json::field("task_id", &Operation::task_id),
                            json::field("request", &Operation::request),
                            json::field("state", &Operation::state),
                            json::field("receipt", &Operation::receipt),
                            json::field("error", &Operation::error),
                            json::field("error_code", &Operation::error_code))
            .ignoring_unknown()
            .named("Operation");
    }
};

// An unsuccessful send: its sentence, the code stored with it, and whether the
// edit failed for good (otherwise it stays pending).
struct SendFailure {
    std::string sentence;
    std::optional<std::string> code;
    bool for_good = false;
    bool operator==(const SendFailure&) const = default;
};

// The stored text of an operation read back; none when it does not read.
std::optional<Operation> read_operation(std::string_view text);

// Creates the edit journal and the task query cache when absent, then trims old
// confirmed edits.
std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries: the edit journal (the query cache comes back
// from the service).
inline constexpr CarriedTable kCarriedTables[] = {
    {"task_edit_operations", CarriedTable::Counted::operations,
     "json_extract(value,'$.state')='pending'"},
};

// The saved edit of exactly that identity, or none.
std::expected<std::optional<Operation>, ClientError> operation(sqlite::Database& database,
                                                               std::string_view operation_id);

// Writes the operation (a known identity keeps its row and so its place in the
// history), trims, and commits; any failure rolls all of it back.
std::expected<void, ClientError> persist(sqlite::Database& database, const Operation& operation);

// Deletes the confirmed edits beyond the newest 20, except the one of `keep`.
std::expected<void, ClientError> trim_operations(sqlite::Database& database,
                                                 std::string_view keep);

// How many saved edits are pending.
std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database);

// A page of the history before the rowid `before` (none: from the newest):
// {"next_before", "operations"}, newest first, within the page limits.
std::expected<nlohmann::json, ClientError> operations_page(sqlite::Database& database,
                                                           std::optional<std::int64_t> before);

// The compact text form; two requests are the same exactly when these match.
std::expected<std::string, ClientError> encode(const torvi_tasks::lifecycle::TaskEdit& edit);
std::expected<std::string, ClientError> encode(const torvi_tasks::lifecycle::TaskQuery& query);
std::expected<std::string, ClientError> encode(const nlohmann::json& value);

// The value form handed to callers.
std::expected<nlohmann::json, ClientError> value_of(const Operation& operation);

// Nothing when a 2xx reply confirms exactly this edit, else the unsupported-data
// sentence.
std::expected<void, ClientError> validate_receipt(const Operation& operation,
                                                  const nlohmann::json& reply);

}  // namespace torvi_client::lifecycle

// Compiled once, in torvi-client/src/lifecycle/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::lifecycle::Operation);
