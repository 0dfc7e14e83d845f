#include "torvi_client/sqlite/savepoint.h"

#include <utility>

namespace torvi_client::sqlite {

// One name serves every level: ROLLBACK TO and RELEASE name the innermost
// savepoint of that name, which is always this one's while it is open.
std::expected<Savepoint, Error> Savepoint::begin(Database& database) {
    auto begun = database.execute("SAVEPOINT torvi_unit");
    if (!begun) return std::unexpected(begun.error());
    return Savepoint(database);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)) {}

Savepoint::~Savepoint() {
    if (database_) (void)database_->execute("ROLLBACK TO torvi_unit; RELEASE torvi_unit");
}

std::expected<void, Error> Savepoint::release() {
    auto released = database_->execute("RELEASE torvi_unit");
    if (!released) return released;
    database_ = nullptr;
    return {};
}

}  // namespace torvi_client::sqlite
