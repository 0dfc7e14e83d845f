#pragma once
// A cache database that SQLite reports damaged: the check, the setting aside of the whole file
// (with its write-ahead log and shared memory) under a name that says so, and the carrying of
// what can still be read of the device's own journals into the fresh file that replaces it.
// Internal to the opening; blocking, on the opening's thread.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "torvi_client/sqlite/database.h"

namespace torvi_client {

// True only when SQLite reports the file at `path` as damaged or as no database: its own check
// finds a fault, or reading fails with SQLITE_CORRUPT or SQLITE_NOTADB. A file that is busy,
// missing or out of reach for its permissions is not damaged.
bool cache_damaged(const std::filesystem::path& path);

// Renames the file, its "-wal" and its "-shm" to "<stem>.damaged-<UTC time>.sqlite" (and its
// "-wal" and "-shm") in the same directory, the log first, so that a fresh file at `path` never
// finds the old log beside it. The kept file's path, or none when the file could not be moved
// (any companion already moved is moved back).
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

// What was carried over: queued comments, and the other journals' unconfirmed operations.
struct CarriedWork {
    std::size_t comments = 0;
    std::size_t operations = 0;
};

// Copies into `fresh` (a newly opened cache with every table) the rows of the device's journals,
// its publication sources, local repository bindings and staged images that the kept file still
// gives, table by table, in the columns both files have, each table up to its first unreadable
// row; rows the fresh tables refuse are left out. All or nothing: when the carried journals do
// not load, nothing is kept. Never fails; the kept file is only read.
CarriedWork carry_over(sqlite::Database& fresh, const std::filesystem::path& kept);

}  // namespace torvi_client
