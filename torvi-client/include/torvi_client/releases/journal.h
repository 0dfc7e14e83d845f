#pragma once
// The release operation journal and the release query cache: one saved
// release change (`Operation`), the statements of `release_operations`, and
// the last reply of each release query in `release_queries`.
//
// Text form of an operation: "operation_id", "state", "request" (the
// request's text form), "receipt", "error" in that order, "receipt" and
// "error" left out when absent. Value form (what callers get): the same keys
// sorted. Reading skips unknown keys, takes a missing and a null "receipt" or
// "error" alike as absent, and refuses a key given twice.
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
#include "torvi_tasks/releases/release_mutation.h"
#include "torvi_tasks/releases/release_query.h"

namespace torvi_client::releases {

namespace state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

// A new request is refused while this many operations are pending.
inline constexpr std::int64_t kPendingLimit = 10;
// Confirmed rows kept, and settled rows in the full list.
inline constexpr std::int64_t kConfirmedKept = 50;
// History pages: at most this many operations and this many bytes of row text.
inline constexpr std::size_t kPageOperations = 20;
inline constexpr std::size_t kPageBytes = 491'520;
// Comment pages fetched after the detail page while confirming a comment.
inline constexpr int kFurtherCommentPages = 20;
// Rows of the query cache.
inline constexpr std::int64_t kCachedQueries = 50;

struct Operation {
    std::string operation_id;
    std::string state;
    torvi_tasks::releases::ReleaseMutation request;
    std::optional<nlohmann::json> receipt;
    std::optional<std::string> error;

    bool operator==(const Operation&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("operation_id", &Operation::operation_id),
                            json::field("state", &Operation::state),
                            json::field("request", &Operation::request),
                            json::omittable_field("receipt", &Operation::receipt),
                            json::omittable_field("error", &Operation::error))
            .ignoring_unknown()
            .named("Operation");
    }
};

// Creates the journal and the query cache when absent, then trims the history.
std::expected<void, ClientError> initialize(sqlite::Database& database);
// What a damaged cache's replacement carries: the journal.
inline constexpr CarriedTable kCarriedTables[] = {
    {"release_operations", CarriedTable::Counted::operations, "state='pending'"},
};

// Deletes the confirmed rows beyond the newest 50; pending and failed rows stay.
std::expected<void, ClientError> trim_history(sqlite::Database& database);

// The saved operation of exactly that identity, or none.
std::expected<std::optional<Operation>, ClientError> find_operation(sqlite::Database& database,
                                                                    std::string_view operation_id);

// The compact text forms; two requests (or queries) are the same text exactly
// when these match.
std::expected<std::string, ClientError> encode(const torvi_tasks::releases::ReleaseMutation& request);
std::expected<std::string, ClientError> encode(const torvi_tasks::releases::ReleaseQuery& query);

// The value form handed to callers.
std::expected<nlohmann::json, ClientError> value_of(const Operation& operation);

// Stores the reply (compact, keys sorted) as the newest row of the query with
// the revision, and keeps the newest 50 rows, inside one savepoint: on its own
// a transaction, inside a caller's transaction a part of it. Any failure
// leaves the table as it was.
std::expected<void, ClientError> cache_query(sqlite::Database& database,
                                             const torvi_tasks::releases::ReleaseQuery& query,
                                             const nlohmann::json& reply, std::int64_t revision);

// The stored text of the query's cached reply, or none.
std::expected<std::optional<std::string>, ClientError> cached_query(
    sqlite::Database& database, const torvi_tasks::releases::ReleaseQuery& query);

}  // namespace torvi_client::releases

// Compiled once, in torvi-client/src/releases/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::releases::Operation);
