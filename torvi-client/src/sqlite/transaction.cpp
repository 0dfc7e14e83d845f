/*
 * Keeps a transaction open for as long as the object holds its connection pointer, and rolls it
 * back on destruction unless `commit` succeeded.
 */
#include "torvi_client/sqlite/transaction.h"

#include <utility>

namespace torvi_client::sqlite {

std::expected<Transaction, Error> Transaction::begin(Database& database) {
    auto begun = database.execute("BEGIN DEFERRED");
    if (!begun) return std::unexpected(begun.error());
    return Transaction(database);
}

// Takes the write lock at once, so contention shows here and not at the first write.
std::expected<Transaction, Error> Transaction::begin_immediate(Database& database) {
    auto begun = database.execute("BEGIN IMMEDIATE");
    if (!begun) return std::unexpected(begun.error());
    return Transaction(database);
}

Transaction::Transaction(Transaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)) {}

Transaction::~Transaction() {
    if (database_) (void)database_->execute("ROLLBACK");
}

std::expected<void, Error> Transaction::commit() {
    auto committed = database_->execute("COMMIT");
    // The pointer is kept, so the destructor still rolls back.
    if (!committed) return committed;
    database_ = nullptr;
    return {};
}

}  // namespace torvi_client::sqlite
