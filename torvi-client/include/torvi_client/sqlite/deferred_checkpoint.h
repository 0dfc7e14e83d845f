#pragma once
// While one is held, commits on the connection leave their pages in the write-ahead log: the
// automatic checkpoint that would copy them into the database file at once does not run. A
// commit is durable without it (the log is synchronised); the owner checkpoints later
// (Database::checkpoint), off the path someone waits on, or the next commit after the hold
// does it as before. Used on the thread that owns the connection.

#include "torvi_client/sqlite/database.h"

namespace torvi_client::sqlite {

class DeferredCheckpoint {
public:
    explicit DeferredCheckpoint(Database& database);
    DeferredCheckpoint(const DeferredCheckpoint&) = delete;
    DeferredCheckpoint& operator=(const DeferredCheckpoint&) = delete;
    // Restores the connection's automatic checkpoint as it was.
    ~DeferredCheckpoint();

private:
    Database& database_;
    int pages_;  // the automatic checkpoint's threshold before the hold; 0 when it was off
};

}  // namespace torvi_client::sqlite
