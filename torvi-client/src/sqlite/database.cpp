/*
 * Wraps an SQLite connection and its prepared statements so that destructors release the handles
 * and failures come back as `Error` values. Failures of opening, running, preparing, checkpointing
 * and stepping also note on the current thread whether the disk was full. Once a connection is
 * open, such failures raise a damage flag shared by the connection and its statements, and `close`
 * consults it. Statements hold a bare pointer to that flag, so they must not be stepped or reset
 * after the connection object is gone.
 */
#include "torvi_client/sqlite/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

namespace torvi_client::sqlite {
namespace {

// Whether the last failure on this thread was a full disk; read once by `take_disk_full`.
thread_local bool last_failure_disk_full = false;

// The failure of a call on `db`, noted for `take_disk_full`. SQLite reports a write that found
// no space as SQLITE_FULL, and a synchronisation that found none as an I/O error with ENOSPC.
std::unexpected<Error> failed(sqlite3* db, int code) {
    // Extended codes keep the primary code in their low byte: 1034 & 0xff is 10, SQLITE_IOERR.
    // Each new failure overwrites the flag, so a later one of another kind clears it.
    last_failure_disk_full =
        (code & 0xff) == SQLITE_FULL ||
        ((code & 0xff) == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC);
    return std::unexpected(Error{code});
}

}  // namespace

// Call this on the thread where the failure happened, before another failing call there replaces
// the answer.
bool take_disk_full() {
    return std::exchange(last_failure_disk_full, false);
}

bool damaged(const Error& error) {
    return (error.code & 0xff) == SQLITE_CORRUPT || (error.code & 0xff) == SQLITE_NOTADB;
}

namespace {

// The flag is only raised here, never lowered, so one damaged read marks the connection for the
// rest of its life.
void mark_damage(int code, bool* damage_found) {
    if (damage_found != nullptr && damaged(Error{code})) *damage_found = true;
}

// The failure of a call on `db`, as `failed`, marking the connection when the file is damaged.
std::unexpected<Error> failed_on(sqlite3* db, int code, bool* damage_found) {
    mark_damage(code, damage_found);
    return failed(db, code);
}

}  // namespace

std::expected<Database, Error> Database::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open still allocates a handle that must be closed.
        sqlite3_close_v2(db);
        // The handle is already closed, so null is passed and the ENOSPC test is skipped.
        return failed(nullptr, code);
    }
    // From here on errors carry extended codes, which is why the helpers above mask before
    // comparing.
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      damage_found_(std::move(other.damage_found_)),
      kept_(std::move(other.kept_)) {
    // A moved-from container may still hold entries; clearing it leaves `other` with no statements
    // of a connection it no longer owns.
    other.kept_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // Closing comes first, while `damage_found_` still describes the old connection.
        close();
        db_ = std::exchange(other.db_, nullptr);
        damage_found_ = std::move(other.damage_found_);
        kept_ = std::move(other.kept_);
        other.kept_.clear();
    }
    return *this;
}

Database::~Database() {
    close();
}

void Database::note_damage() {
    if (damage_found_) *damage_found_ = true;
}

void Database::close() {
    // Cached statements are finalized before the handle: `sqlite3_close_v2` keeps a connection
    // alive until its last statement is gone.
    kept_.clear();
    // Closing would otherwise copy the log into a file already found damaged.
    if (db_ && damage_found()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// A passive checkpoint does not wait for readers or writers, so success can still leave part of
// the log uncopied.
std::expected<void, Error> Database::checkpoint() {
    const int code =
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (code != SQLITE_OK) return failed_on(db_, code, damage_found_.get());
    return {};
}

std::expected<void, Error> Database::busy_timeout(int milliseconds) {
    int code = sqlite3_busy_timeout(db_, milliseconds);
    if (code != SQLITE_OK) return std::unexpected(Error{code});
    return {};
}

// Runs the statements of `sql` in order and stops at the first failure; the effects of earlier
// ones stay unless an open transaction undoes them.
std::expected<void, Error> Database::execute(const std::string& sql) {
    int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return failed_on(db_, code, damage_found_.get());
    return {};
}

// The length is passed, so `sql` needs no terminating zero. Only its first statement is compiled;
// the rest is ignored without an error.
std::expected<Statement, Error> Database::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement,
                                  nullptr);
    if (code != SQLITE_OK) return failed_on(db_, code, damage_found_.get());
    return Statement(statement, damage_found_.get());
}

// The cache key is the exact SQL text, so a different spacing compiles a second statement. Do not
// borrow the same text twice at once: both guards would drive one statement, and the first to end
// would reset it under the other.
std::expected<KeptStatement, Error> Database::kept(std::string_view sql) {
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
        sqlite3_stmt* statement = nullptr;
        const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                            SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (code != SQLITE_OK) return failed_on(db_, code, damage_found_.get());
        // Stored only after compiling succeeded, so a failed text leaves no entry and is compiled
        // again next time.
        found = kept_.emplace(std::string(sql), Statement(statement, damage_found_.get())).first;
    }
    return KeptStatement(found->second);
}

// Resetting ends any unfinished read, and clearing the bindings drops pointers bound in place
// before their bytes go away.
KeptStatement::~KeptStatement() {
    if (!statement_) return;
    (void)statement_->reset();
    sqlite3_clear_bindings(statement_->statement_);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE, so read it before the next
// write.
int Database::changes() const { return sqlite3_changes(db_); }

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      damage_found_(std::exchange(other.damage_found_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (statement_) sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
        damage_found_ = std::exchange(other.damage_found_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (statement_) sqlite3_finalize(statement_);
}

namespace {
std::expected<void, Error> checked(int code) {
    if (code != SQLITE_OK) return std::unexpected(Error{code});
    return {};
}
}  // namespace

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(statement_, index, value));
}

// SQLite copies the text before returning. A view whose data pointer is null binds as SQL null,
// unlike in `bind_blob`.
std::expected<void, Error> Statement::bind(int index, std::string_view text) {
    return checked(sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
}

// No copy is made: the text must stay alive and unchanged until the parameter is bound again,
// cleared, or the statement is finalized.
std::expected<void, Error> Statement::bind_in_place(int index, std::string_view text) {
    return checked(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                                       SQLITE_UTF8));
}

namespace {

// A zero-length blob still binds as a blob, not as null.
int bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes,
               sqlite3_destructor_type kept) {
    // Static, because an in-place binding keeps this pointer after the function returns.
    static const char empty = 0;
    return sqlite3_bind_blob64(statement, index, bytes.empty() ? &empty : bytes.data(),
                               bytes.size(), kept);
}

}  // namespace

std::expected<void, Error> Statement::bind_blob(int index, std::string_view bytes) {
    return checked(bind_bytes(statement_, index, bytes, SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_blob_in_place(int index, std::string_view bytes) {
    return checked(bind_bytes(statement_, index, bytes, SQLITE_STATIC));
}

std::expected<void, Error> Statement::bind_null(int index) {
    return checked(sqlite3_bind_null(statement_, index));
}

std::expected<bool, Error> Statement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return failed_on(sqlite3_db_handle(statement_), code, damage_found_);
}

// Rows are discarded, but stepping goes on to the end, since a statement that returns rows is
// complete only then.
std::expected<void, Error> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

// Bindings survive a reset, so a parameter not bound again keeps its value in the next run.
std::expected<void, Error> Statement::reset() {
    // The step's own failure again: marked, but not taken for a new one.
    const int code = sqlite3_reset(statement_);
    mark_damage(code, damage_found_);
    return checked(code);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// SQL null reads as 0 here; ask `is_null` first where the difference matters.
std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

std::optional<std::string> Statement::text(int column) const {
    if (is_null(column)) return std::nullopt;
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    // Asked after the text call, which may convert the value and so change its length.
    int length = sqlite3_column_bytes(statement_, column);
    if (bytes == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::optional<std::string> Statement::blob(int column) const {
    if (is_null(column)) return std::nullopt;
    const void* bytes = sqlite3_column_blob(statement_, column);
    int length = sqlite3_column_bytes(statement_, column);
    // SQLite returns a null pointer for a zero-length blob; SQL null has already been ruled out
    // above.
    if (bytes == nullptr) return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace torvi_client::sqlite
