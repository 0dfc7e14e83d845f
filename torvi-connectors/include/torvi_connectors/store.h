#pragma once
// The connector store: the SQLite file "connections.sqlite" in the connector
// directory and the record list held in memory, one row per record in the
// same order. A change is made on a copy and written first; the list takes
// the copy only once the write succeeded, so memory and file never disagree.
//
// Thread contract: a Store is used only under the engine's store mutex; the
// functions below are called with it held. They block on the file system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/database.h"
#include "torvi_connectors/connector_error.h"
#include "torvi_connectors/records.h"

namespace torvi_connectors {

// Capacity of one store.
inline constexpr std::size_t kMaxRecords = 64;
inline constexpr std::size_t kMaxAttempts = 128;
inline constexpr std::uint64_t kMaxPendingReceipts = 512;

inline constexpr std::string_view kStoreFileName = "connections.sqlite";

struct Store {
    torvi_client::sqlite::Database database;
    std::vector<Record> records;
};

// The store's identity text: the compact array [server_url, workspace_id,
// user_id, device_id] of the view, null for an absent member.
std::string identity_text(const torvi_client::ClientView& view);

// Creates the store file when no node is there (new, 0600, never through a
// link) or checks the existing one with `private_file`, then opens the
// database and runs the setup batch. Failure: the storage sentence.
ConnectorResult<torvi_client::sqlite::Database> open_store_database(
    const std::filesystem::path& directory);

// Binds the file to the identity: an identity row of another text gives the
// other-profile sentence and leaves the file as it was; otherwise the row is
// written when missing. Failure of the database: the storage sentence.
ConnectorResult<void> bind_identity(torvi_client::sqlite::Database& database,
                                    std::string_view identity);

// Every stored record in table order; any row that does not read fails the
// whole load with the storage sentence.
ConnectorResult<std::vector<Record>> load_records(torvi_client::sqlite::Database& database);

// The pending receipts summed over the records.
std::uint64_t pending_total(const std::vector<Record>& records);

// More than 64 records, a record with more than 128 attempts or more than 512
// pending receipts give the capacity sentence.
ConnectorResult<void> check_capacity(const std::vector<Record>& records);

// Rewrites the whole connections table from the record list in one
// transaction; on failure the table keeps its previous rows.
ConnectorResult<void> save_all(Store& store);
// The same from other records, which the caller puts in the list only once
// this succeeded.
ConnectorResult<void> save_all(torvi_client::sqlite::Database& database,
                               const std::vector<Record>& records);

// The single-record writer: finds the record by connection id (none: the
// not-authorized sentence), lets `change` alter a copy (its failure is
// returned as is), refuses a copy that would leave more than 512 pending
// receipts over all records, writes the copy's row and only then puts the
// copy in the list. Returns the stored copy.
using RecordChange = std::function<ConnectorResult<void>(Record&)>;
ConnectorResult<Record> update_record(Store& store, std::string_view id,
                                      const RecordChange& change);

}  // namespace torvi_connectors
