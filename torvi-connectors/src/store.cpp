/*
 * Keeps the connection records in an SQLite file, one JSON text for each record, beside a single
 * row naming the profile the file belongs to. The database is opened first, then bound to an
 * identity, and then the records are loaded. From then on the list in memory and the table must
 * agree: save_all rewrites the whole table, while update_record writes one row and changes memory
 * only after that succeeded. Nothing here takes the store lock, so callers must hold it.
 */
#include "torvi_connectors/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "failures.h"
#include "torvi/json/write.h"
#include "torvi_connectors/private_storage.h"
#include "torvi_connectors/sentences.h"
#include "torvi_connectors/state_rules.h"

namespace torvi_connectors {
namespace {

namespace fs = std::filesystem;
using torvi_client::sqlite::Database;

// How long SQLite keeps trying while another connection holds a lock before it reports the
// database as busy.
constexpr int kBusyTimeoutMilliseconds = 40;

// Run at each opening, so the tables are created only if absent. The check on id limits the
// identity table to one row, and synchronous=FULL syncs the log at each commit.
constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS "
    "identity(id INTEGER PRIMARY KEY CHECK(id=1),value TEXT NOT NULL); CREATE TABLE IF NOT "
    "EXISTS connections(id TEXT PRIMARY KEY,value TEXT NOT NULL);";
constexpr std::string_view kSelectIdentity = "SELECT value FROM identity WHERE id=1";
constexpr std::string_view kInsertIdentity = "INSERT OR IGNORE INTO identity VALUES(1,?1)";
// Rowids follow insertion order and save_all inserts in list order, so the list comes back in the
// same sequence; finding the newest predecessor depends on that.
constexpr std::string_view kSelectRecords = "SELECT value FROM connections ORDER BY rowid";
constexpr const char* kDeleteRecords = "DELETE FROM connections";
constexpr std::string_view kInsertRecord = "INSERT INTO connections VALUES(?1,?2)";
// Updating in place keeps the rowid and thus the record's position. The parameters are the value
// and then the id, the reverse of the insert.
constexpr std::string_view kUpdateRecord = "UPDATE connections SET value=?1 WHERE id=?2";

using detail::storage_failure;

// A deferred transaction that is rolled back unless committed, and only
// while the connection is still inside it (a failed COMMIT may have ended it).
class Transaction {
  public:
    static std::optional<Transaction> begin(Database& database) {
        if (!database.execute("BEGIN DEFERRED")) return std::nullopt;
        return Transaction(database);
    }
    // Clears the source so that only one object rolls back; `begin` needs the move to return its
    // transaction inside an optional.
    Transaction(Transaction&& other) noexcept
        : database_(std::exchange(other.database_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (database_ && sqlite3_get_autocommit(database_->handle()) == 0)
            (void)database_->execute("ROLLBACK");
    }
    bool commit() {
        if (!database_->execute("COMMIT")) return false;
        // Marks the transaction as finished so the destructor leaves it alone; commit must not be
        // called again after it succeeded. On failure the pointer stays, and the destructor rolls
        // back what is still open.
        database_ = nullptr;
        return true;
    }

  private:
    explicit Transaction(Database& database) : database_(&database) {}
    Database* database_;
};

template <class Sink>
void write_optional(Sink& sink, const std::optional<std::string>& text) {
    // An absent text becomes a bare null and so differs from the quoted text "null".
    if (text) {
        torvi::json::write_string(sink, *text);
    } else {
        sink.append(std::string_view("null"));
    }
}

ConnectorResult<void> create_or_check_file(const fs::path& path) {
    // lstat looks at the name itself, so a symbolic link is handed to private_file as such and not
    // as its target. Only a missing name leads to creation; other errors are failures.
    struct stat metadata {};
    if (::lstat(path.c_str(), &metadata) == 0) return private_file(path);
    if (errno != ENOENT) return storage_failure();
    // Creating the empty file here, before SQLite opens it, gives it owner-only permissions from
    // the start. O_EXCL makes the call fail if the name has appeared since the check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return storage_failure();
    if (::close(fd) != 0) return storage_failure();
    return {};
}

ConnectorResult<void> write_row(Database& database, const Record& record) {
    auto statement = database.prepare(kUpdateRecord);
    const std::string text = torvi::json::to_text(record);
    if (!statement || !statement->bind(1, std::string_view(text)) ||
        !statement->bind(2, std::string_view(record.view.id)) || !statement->run())
        return storage_failure();
    // No row changed means the table no longer holds the record.
    if (sqlite3_changes(database.handle()) != 1) return storage_failure();
    return {};
}

}  // namespace

// Gives the four values as a compact JSON array, for example [null,"w","u",null] with only a
// workspace and a user. bind_identity compares this text exactly, so a change of order or spacing
// would make existing stores look like another profile's.
std::string identity_text(const torvi_client::ClientView& view) {
    torvi::json::StringSink sink;
    sink.append('[');
    write_optional(sink, view.server_url);
    sink.append(',');
    write_optional(sink, view.workspace_id);
    sink.append(',');
    write_optional(sink, view.user_id);
    sink.append(',');
    write_optional(sink, view.device_id);
    sink.append(']');
    return sink.take();
}

ConnectorResult<Database> open_store_database(const fs::path& directory) {
    const fs::path path = directory / kStoreFileName;
    if (auto checked = create_or_check_file(path); !checked)
        return std::unexpected(checked.error());
    // SQLITE_OPEN_NOMUTEX switches off SQLite's own locking of the connection, so two threads must
    // never use it at once.
    auto database = Database::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!database || !database->busy_timeout(kBusyTimeoutMilliseconds) ||
        !database->execute(kSetup))
        return storage_failure();
    return std::move(*database);
}

// The first call stores the identity; later calls succeed only with the same text. Reading and
// inserting share one transaction, and the insert leaves an existing row alone.
ConnectorResult<void> bind_identity(Database& database, std::string_view identity) {
    auto transaction = Transaction::begin(database);
    if (!transaction) return storage_failure();
    {
        // The block ends the select before the insert and the commit run.
        auto select = database.prepare(kSelectIdentity);
        if (!select) return storage_failure();
        auto row = select->step();
        if (!row) return storage_failure();
        if (*row) {
            auto stored = select->text(0);
            if (!stored || *stored != identity) return connector_failure(sentences::other_profile);
        }
    }
    auto insert = database.prepare(kInsertIdentity);
    if (!insert || !insert->bind(1, identity) || !insert->run()) return storage_failure();
    if (!transaction->commit()) return storage_failure();
    return {};
}

ConnectorResult<std::vector<Record>> load_records(Database& database) {
    auto select = database.prepare(kSelectRecords);
    if (!select) return storage_failure();
    std::vector<Record> records;
    for (;;) {
        auto row = select->step();
        if (!row) return storage_failure();
        if (!*row) break;
        auto text = select->text(0);
        if (!text) return storage_failure();
        auto record = torvi::json::read_text<Record>(*text);
        // One unreadable row fails the whole load. Skipping it would lose the record for good at
        // the next save_all, which rewrites the table from memory.
        if (!record) return storage_failure();
        records.push_back(std::move(*record));
    }
    return records;
}

std::uint64_t pending_total(const std::vector<Record>& records) {
    std::uint64_t total = 0;
    for (const auto& record : records) total += pending(record);
    return total;
}

// The limits themselves are allowed: exactly kMaxRecords records pass and one more is refused.
ConnectorResult<void> check_capacity(const std::vector<Record>& records) {
    if (records.size() > kMaxRecords) return connector_failure(sentences::capacity);
    for (const auto& record : records) {
        if (record.attempts.size() > kMaxAttempts) return connector_failure(sentences::capacity);
    }
    if (pending_total(records) > kMaxPendingReceipts) return connector_failure(sentences::capacity);
    return {};
}

ConnectorResult<void> save_all(Store& store) {
    return save_all(store.database, store.records);
}

// Deletes and reinserts within one transaction, so a failure at any row leaves the previous table
// in place. Two records with the same id fail on the primary key, and an empty list empties the
// table.
ConnectorResult<void> save_all(Database& database, const std::vector<Record>& records) {
    auto transaction = Transaction::begin(database);
    if (!transaction || !database.execute(kDeleteRecords)) return storage_failure();
    auto insert = database.prepare(kInsertRecord);
    if (!insert) return storage_failure();
    for (const auto& record : records) {
        const std::string text = torvi::json::to_text(record);
        if (!insert->bind(1, std::string_view(record.view.id)) ||
            !insert->bind(2, std::string_view(text)) || !insert->run() || !insert->reset())
            return storage_failure();
    }
    if (!transaction->commit()) return storage_failure();
    return {};
}

// Applies the change to a copy, so a refused change, a full receipt count or a failed write leaves
// both memory and table as they were. The callback must not alter the id, because write_row finds
// the row by it.
ConnectorResult<Record> update_record(Store& store, std::string_view id,
                                      const RecordChange& change) {
    std::size_t index = store.records.size();
    for (std::size_t i = 0; i < store.records.size(); ++i) {
        if (store.records[i].view.id == id) {
            index = i;
            break;
        }
    }
    if (index == store.records.size()) return connector_failure(sentences::not_authorized);

    Record copy = store.records[index];
    if (auto changed = change(copy); !changed) return std::unexpected(changed.error());
    // Takes out this record's old share before adding the new one: with 10 in total, 2 of them
    // here, a copy with 3 gives 8 + 3 = 11. The total includes the record, so the subtraction
    // cannot go below zero.
    const std::uint64_t others = pending_total(store.records) - pending(store.records[index]);
    if (others + pending(copy) > kMaxPendingReceipts) return connector_failure(sentences::capacity);
    if (auto written = write_row(store.database, copy); !written)
        return std::unexpected(written.error());
    store.records[index] = copy;
    return copy;
}

}  // namespace torvi_connectors
