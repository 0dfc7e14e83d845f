#pragma once
// A thin layer over SQLite's C interface: an owned connection and prepared
// statements, failures as values. One connection is used by one thread at a
// time (the coordinator serialises it under its cache lock); a statement
// belongs to its connection and must not outlive it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace torvi_client::sqlite {

// SQLite's result code of a failed call; never shown to the user.
struct Error {
    int code;
};

// Whether the code says the file is damaged or is no database (SQLITE_CORRUPT, SQLITE_NOTADB),
// rather than busy, locked or out of reach.
bool damaged(const Error& error);

// Whether the last call that failed on this thread found the disk full; reading it forgets it,
// so that it explains one failure. For choosing the sentence of the failure just returned.
bool take_disk_full();

class Statement;
class KeptStatement;

class Database {
public:
    // Opens with the given SQLite open flags (SQLITE_OPEN_*).
    static std::expected<Database, Error> open(const std::string& path, int flags);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    std::expected<void, Error> busy_timeout(int milliseconds);
    // Runs one or more statements that return no rows of interest.
    std::expected<void, Error> execute(const std::string& sql);
    std::expected<Statement, Error> prepare(std::string_view sql);
    // The statement of that text, prepared at its first use and kept with the connection for
    // the next: for the statements that run at every save. It is handed out reset and reset
    // again when the returned handle goes, so that no read stays open between uses. One
    // handle of a text at a time.
    std::expected<KeptStatement, Error> kept(std::string_view sql);
    // Rows inserted, changed or deleted by the last statement that finished.
    int changes() const;
    // Copies the write-ahead log's committed pages into the database file as far as no reader
    // holds them back (a passive checkpoint), waiting for nothing.
    std::expected<void, Error> checkpoint();

    sqlite3* handle() const { return db_; }

    // Whether a call on this connection or on one of its statements found the file damaged
    // (`damaged`), or `note_damage` said so. From then on the connection closes without
    // copying its log into the file, so that the file and its log stay as they were found.
    bool damage_found() const { return damage_found_ && *damage_found_; }
    void note_damage();

    // Finalises the kept statements, then closes the connection (as the destructor does).
    void close();

private:
    explicit Database(sqlite3* db) : db_(db), damage_found_(std::make_unique<bool>(false)) {}
    sqlite3* db_ = nullptr;
    // On the heap, so that statements still point at it when the connection is moved.
    std::unique_ptr<bool> damage_found_;
    std::map<std::string, Statement, std::less<>> kept_;
};

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1; text is bound as a copy.
    std::expected<void, Error> bind(int index, std::int64_t value);
    std::expected<void, Error> bind(int index, std::string_view text);
    // The same without the copy: the text must stay as it is until the statement has run
    // and is reset, rebound or finalised.
    std::expected<void, Error> bind_in_place(int index, std::string_view text);
    // Bytes bound as a BLOB (a copy): length() counts bytes, and NUL bytes
    // are kept.
    std::expected<void, Error> bind_blob(int index, std::string_view bytes);
    // The same without the copy, for megabytes: the bytes must stay as they are until the
    // statement has run and is reset, rebound or finalised.
    std::expected<void, Error> bind_blob_in_place(int index, std::string_view bytes);
    std::expected<void, Error> bind_null(int index);

    // Advances: true when a row is there, false when the statement is done.
    std::expected<bool, Error> step();
    // Runs the statement to its end, ignoring any rows.
    std::expected<void, Error> run();
    std::expected<void, Error> reset();

    // Columns of the current row, numbered from 0.
    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    // The column's text, or nullopt when it is null.
    std::optional<std::string> text(int column) const;
    // The column's bytes as stored, or nullopt when it is null.
    std::optional<std::string> blob(int column) const;

private:
    friend class Database;
    friend class KeptStatement;
    Statement(sqlite3_stmt* statement, bool* damage_found)
        : statement_(statement), damage_found_(damage_found) {}
    sqlite3_stmt* statement_ = nullptr;
    // The connection's mark of a damaged file.
    bool* damage_found_ = nullptr;
};

// A kept statement in use (Database::kept): reset, and its parameters cleared, when it goes.
class KeptStatement {
public:
    explicit KeptStatement(Statement& statement) : statement_(&statement) {}
    KeptStatement(KeptStatement&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}
    KeptStatement& operator=(KeptStatement&&) = delete;
    KeptStatement(const KeptStatement&) = delete;
    ~KeptStatement();

    Statement* operator->() const { return statement_; }
    Statement& operator*() const { return *statement_; }

private:
    Statement* statement_;
};

}  // namespace torvi_client::sqlite
