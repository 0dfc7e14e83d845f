#pragma once
// A savepoint that rolls back to where it began and releases itself unless it
// was released, so a unit of statements can run inside a caller's
// transaction or on its own. Outside a transaction it opens a deferred one,
// which its release commits. Used on the thread that owns the connection.

#include <expected>

#include "torvi_client/sqlite/database.h"

namespace torvi_client::sqlite {

class Savepoint {
  public:
    static std::expected<Savepoint, Error> begin(Database& database);

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    ~Savepoint();

    // Keeps the unit's changes (commits them when the savepoint is outermost).
    std::expected<void, Error> release();

  private:
    explicit Savepoint(Database& database) : database_(&database) {}
    Database* database_;
};

}  // namespace torvi_client::sqlite
