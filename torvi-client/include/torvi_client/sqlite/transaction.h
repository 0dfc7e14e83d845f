#pragma once
// A deferred transaction that rolls back unless it was committed, so that
// every early return of a failed step leaves the database as it was. Used on
// the thread that owns the connection.

#include <expected>

#include "torvi_client/sqlite/database.h"

namespace torvi_client::sqlite {

class Transaction {
public:
    static std::expected<Transaction, Error> begin(Database& database);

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
