#pragma once
// A transaction (deferred unless asked otherwise) that rolls back unless it
// was committed, so that every early return of a failed step leaves the
// database as it was. Used on the thread that owns the connection.

#include <expected>

#include "torvi_client/sqlite/database.h"

namespace torvi_client::sqlite {

class Transaction {
public:
    static std::expected<Transaction, Error> begin(Database& database);
    // Takes the write lock at once (waiting out the busy timeout), for a
    // transaction that reads before it writes while another connection to
    // the file may commit in between.
    static std::expected<Transaction, Error> begin_immediate(Database& database);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    std::expected<void, Error> commit();

private:
    explicit Transaction(Database& database) : database_(&database) {}
    Database* database_;
};

}  // namespace torvi_client::sqlite
