#pragma once
// The task import journal `task_imports`: one saved import (`ImportJournal`),
// the family's statements, the listing, and the lookup of one task's local
// bindings in a batch's binding list.
//
// Text form of a journal: "import_id", "state", "request" (the batch's text
// form), "bindings", "items", "error" in that order, "items" and "error" left
// out while absent. Value form (what callers get): the same keys sorted.
//
// Thread contract: the record is plain data (any thread); every function that
// takes a connection runs under the coordinator's cache lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/json/record.h"
#include "torvi_client/client_error.h"
#include "torvi_client/imports/import_repository_binding.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_tasks/import_request.h"

namespace torvi_client::imports {

namespace state {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view confirmed = "confirmed";
inline constexpr std::string_view failed = "failed";
}  // namespace state

// A new import is refused while this many are pending.
inline constexpr std::int64_t kPendingLimit = 10;
// The journal keeps every pending import and at most this many rows.
inline constexpr std::int64_t kJournalRows = 50;

using Bindings = std::vector<ImportRepositoryBinding>;

struct ImportJournal {
    std::string import_id;
    std::string state;
    torvi_tasks::ImportRequest request;
    Bindings bindings;
    // The receipt items, once a receipt was accepted.
    std::optional<std::vector<nlohmann::json>> items;
    // The latest failure sentence.
    std::optional<std::string> error;

    bool operator==(const ImportJournal&) const = default;
    static constexpr auto json_fields() {
        namespace json = torvi::json;
        return json::fields(json::field("import_id", &ImportJournal::import_id),
                            json::field("state", &ImportJournal::state),
                            json::field("request", &ImportJournal::request),
                            json::field("bindings", &ImportJournal::bindings),
                            json::omittable_field("items", &ImportJournal::items),
                            json::omittable_field("error", &ImportJournal::error))
            .named("ImportJournal");
    }
};

// The compact text forms stored in the tables.
std::expected<std::string, ClientError> encode(const torvi_tasks::ImportRequest& request);
std::expected<std::string, ClientError> encode(const Bindings& bindings);
std::expected<std::string, ClientError> encode(const std::vector<nlohmann::json>& items);

// The value form handed to callers.
std::expected<nlohmann::json, ClientError> value_of(const ImportJournal& journal);

// Every saved import, oldest first; one row that does not read fails the whole load.
std::expected<std::vector<ImportJournal>, ClientError> load_imports(sqlite::Database& database);

// The task's bindings, one per repository key in the task's order, each the first binding of
// `bindings` naming that key byte for byte; a key without one is the local-cache failure.
std::expected<Bindings, ClientError> task_bindings(const torvi_tasks::ImportTask& task,
                                                   const Bindings& bindings);

// The bindings stored for the source task (namespace and key), or none.
std::expected<std::optional<Bindings>, ClientError> stored_bindings(
    sqlite::Database& database, std::string_view source_namespace, std::string_view source_key);

// The number of pending imports.
std::expected<std::int64_t, ClientError> pending_count(sqlite::Database& database);

// In one transaction: the new pending row, then the trim of the oldest settled rows down to
// 50 in all. Any failure leaves the table as it was.
std::expected<void, ClientError> insert_import(sqlite::Database& database,
                                               const ImportJournal& journal);

// The receipt items of a pending import stored, its error cleared.
std::expected<void, ClientError> store_receipt(sqlite::Database& database,
                                               std::string_view import_id,
                                               const std::vector<nlohmann::json>& items);

// The sentence recorded on a pending import (`fail`: the import is also marked failed).
std::expected<void, ClientError> record_error(sqlite::Database& database,
                                              std::string_view import_id, std::string_view sentence,
                                              bool fail);

}  // namespace torvi_client::imports

// Compiled once, in torvi-client/src/imports/record_codecs.cpp.
TORVI_JSON_EXTERN_RECORD(torvi_client::imports::ImportJournal);
