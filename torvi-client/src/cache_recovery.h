#pragma once
// A cache database that SQLite reports damaged, at opening or at any later statement: the
// replacement of the file by a fresh one that carries what can still be read of the device's
// own journals, safe at every step against a process killed halfway, and the record that tells
// the next opening what was kept and carried. Internal to the coordinator; blocking, on the
// thread that holds the cache (or before the coordinator exists).
//
// The fresh cache is built whole under its own name ("<stem>.replacing.sqlite") while the
// damaged file stays in place and is only read. Once it is committed, with the name of the kept
// file recorded in it, the damaged file and its "-wal" and "-shm" get their kept names as hard
// links, the originals' companions go, and the fresh file is renamed over the damaged one. A
// start that finds a committed fresh file finishes those steps; one that finds an unfinished
// one removes it and begins again from the damaged file, which is still where it was.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "torvi_client/client_error.h"
#include "torvi_client/sqlite/database.h"

namespace torvi_client {

// True when SQLite's own check of the connection's file finds a fault (or cannot read it for
// the damage); the connection is then marked damaged. Reads only.
bool check_finds_damage(sqlite::Database& database);

// True when the file at `path`, opened read-only, is damaged as `check_finds_damage` says.
// A missing, busy or unreachable file is not damaged.
bool file_damaged(const std::filesystem::path& path);

// Whether the "-wal" beside `path` holds a committed frame of its current generation past the
// first frame SQLite cannot read: changes committed there were lost, though SQLite reads the
// file as after a crash. Reads only.
bool log_lost_commits(const std::filesystem::path& path);

// The fresh cache's tables on a new connection (the opening's steps); false on failure.
using PrepareTables = std::function<bool(sqlite::Database&)>;

// Replaces the damaged file at `path` by a fresh cache built with `prepare`, carrying what the
// damaged file still gives, and keeps the damaged file (with its log and shared memory) beside
// it under "<stem>.damaged-<UTC time>.sqlite". `log_lost` is recorded for the sentence. False
// when the file could not be replaced; it is then left as it was found.
bool replace_damaged(const std::filesystem::path& path, const PrepareTables& prepare,
                     bool log_lost);

// Finishes a replacement that an earlier run committed and did not put in place, and removes a
// fresh cache that an earlier run left unfinished. Nothing to do is the common case.
void finish_replacement(const std::filesystem::path& path);

// What a replacement kept and carried, as the fresh cache records it for the opening.
struct Replacement {
    std::string kept;
    std::size_t comments = 0;
    std::size_t operations = 0;
    bool log_lost = false;
};

// The replacement recorded in a fresh cache put in place, taken out of the file, so that the
// opening that first reads it tells the user once; none for any other file.
std::expected<std::optional<Replacement>, ClientError> take_replacement(
    sqlite::Database& database);

}  // namespace torvi_client
