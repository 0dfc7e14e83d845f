#include "torvi_client/sqlite/deferred_checkpoint.h"

#include <sqlite3.h>

namespace torvi_client::sqlite {
namespace {

// SQLite's own threshold, for a connection whose setting cannot be read.
constexpr int kDefaultPages = 1000;

// The connection's threshold in pages.
int automatic_checkpoint_pages(Database& database) {
    auto pragma = database.prepare("PRAGMA wal_autocheckpoint");
    if (!pragma) return kDefaultPages;
    auto row = pragma->step();
    if (!row || !*row) return kDefaultPages;
    return static_cast<int>(pragma->integer(0));
}

}  // namespace

DeferredCheckpoint::DeferredCheckpoint(Database& database)
    : database_(database), pages_(automatic_checkpoint_pages(database)) {
    sqlite3_wal_autocheckpoint(database_.handle(), 0);
}

DeferredCheckpoint::~DeferredCheckpoint() {
    sqlite3_wal_autocheckpoint(database_.handle(), pages_);
}

}  // namespace torvi_client::sqlite
