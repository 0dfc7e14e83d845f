#include "cache_recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "failures.h"
#include "feature_tables.h"
#include "torvi/platform/file_handle.h"
#include "torvi/platform/kill_point.h"
#include "torvi/platform/private_files.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

constexpr int kDamagedBusyMilliseconds = 2000;
constexpr std::array<std::string_view, 2> kCacheCompanions = {"-wal", "-shm"};

// What was carried over: queued comments, and the other journals' unconfirmed operations.
struct CarriedWork {
    std::size_t comments = 0;
    std::size_t operations = 0;
};

// The record a fresh cache carries until the opening that puts it to use has read it.
constexpr std::string_view kReplacementTable =
    "CREATE TABLE cache_replacement (id INTEGER PRIMARY KEY CHECK(id=1), kept TEXT NOT NULL, "
    "comments INTEGER NOT NULL, operations INTEGER NOT NULL, log_lost INTEGER NOT NULL)";

struct FinalizeRaw {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, FinalizeRaw>;

RawStatement prepare_raw(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return RawStatement(statement);
}

std::string sql_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The fresh table's column names.
std::vector<std::string> fresh_columns(sqlite3* db, std::string_view table) {
    std::vector<std::string> names;
    RawStatement select = prepare_raw(db, "SELECT name FROM pragma_table_info('" + std::string(table) + "')");
    if (!select) return names;
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(select.get(), 0);
        if (text != nullptr) names.emplace_back(reinterpret_cast<const char*>(text));
    }
    return names;
}

// Copies the table's readable rows, up to the first row the damaged file cannot give.
void copy_readable_rows(sqlite3* from, sqlite3* to, std::string_view table) {
    const std::vector<std::string> wanted = fresh_columns(to, table);
    if (wanted.empty()) return;
    RawStatement probe = prepare_raw(from, "SELECT * FROM " + sql_name(table) + " LIMIT 0");
    if (!probe) return;
    std::vector<std::string> shared;
    for (int column = 0; column < sqlite3_column_count(probe.get()); ++column) {
        const char* name = sqlite3_column_name(probe.get(), column);
        if (name == nullptr) continue;
        for (const std::string& candidate : wanted)
            if (candidate == name) shared.push_back(candidate);
    }
    if (shared.empty()) return;
    std::string list;
    std::string parameters;
    for (const std::string& column : shared) {
        list += (list.empty() ? "" : ",") + sql_name(column);
        parameters += parameters.empty() ? "?" : ",?";
    }
    RawStatement select =
        prepare_raw(from, "SELECT " + list + " FROM " + sql_name(table) + " ORDER BY rowid");
    RawStatement insert = prepare_raw(to, "INSERT OR IGNORE INTO " + sql_name(table) + "(" + list +
                                           ") VALUES(" + parameters + ")");
    if (!select || !insert) return;
    const int count = static_cast<int>(shared.size());
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        bool bound = true;
        for (int column = 0; column < count && bound; ++column)
            bound = sqlite3_bind_value(insert.get(), column + 1,
                                       sqlite3_column_value(select.get(), column)) == SQLITE_OK;
        // A row the fresh table refuses is left out; the rest still come.
        if (bound) (void)sqlite3_step(insert.get());
        sqlite3_reset(insert.get());
        sqlite3_clear_bindings(insert.get());
    }
}

std::size_t count_unconfirmed(sqlite3* db, const CarriedTable& table) {
    RawStatement select = prepare_raw(db, "SELECT count(*) FROM " + sql_name(table.name) + " WHERE " +
                                           std::string(table.unconfirmed));
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW) return 0;
    return static_cast<std::size_t>(sqlite3_column_int64(select.get(), 0));
}

std::filesystem::path companion_of(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path companion = path;
    companion += std::string(suffix);
    return companion;
}

bool path_taken(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

// "<stem>.replacing.sqlite": where the fresh cache is built.
std::filesystem::path staging_of(const std::filesystem::path& path) {
    return path.parent_path() / (path.stem().string() + ".replacing" + path.extension().string());
}

// Removes a file and its companions; a missing one is no failure.
void remove_with_companions(const std::filesystem::path& path) {
    std::error_code ignored;
    for (std::string_view suffix : {"-journal", "-wal", "-shm"})
        std::filesystem::remove(companion_of(path, suffix), ignored);
    std::filesystem::remove(path, ignored);
}

// Makes the directory's entries durable: the renames and links of a replacement.
void sync_directory(const std::filesystem::path& directory) {
    torvi::platform::FileHandle handle(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.valid()) (void)::fsync(handle.get());
}

// "20261225-073015", the current time in UTC.
std::string damage_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return std::string(text, length);
}

// A free "<stem>.damaged-<UTC time>[-N].sqlite" beside the file, none of its companions taken.
std::optional<std::filesystem::path> kept_name(const std::filesystem::path& path) {
    const std::string base = path.stem().string() + ".damaged-" + damage_stamp();
    for (int attempt = 1; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            path.parent_path() /
            (base + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + path.extension().string());
        bool taken = path_taken(candidate);
        for (std::string_view companion : kCacheCompanions)
            taken = taken || path_taken(companion_of(candidate, companion));
        if (!taken) return candidate;
    }
    return std::nullopt;
}

// The kept file's name that a committed fresh cache records; none when the fresh cache is not
// committed whole (a transaction's journal still beside it, or no record).
std::optional<std::filesystem::path> recorded_kept(const std::filesystem::path& staging) {
    if (path_taken(companion_of(staging, "-journal"))) return std::nullopt;
    auto opened = sqlite::Database::open(staging.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::nullopt;
    auto select = opened->prepare("SELECT kept FROM cache_replacement WHERE id=1");
    if (!select) return std::nullopt;
    auto row = select->step();
    if (!row || !*row) return std::nullopt;
    auto kept = select->text(0);
    if (!kept || kept->empty() || kept->find('/') != std::string::npos) return std::nullopt;
    return staging.parent_path() / *kept;
}

// A second name for `from` at `to` (a hard link), unless `to` is taken already.
bool link_once(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    return errno == EEXIST;
}

// The carried rows, counted, and the record of the replacement, in the fresh cache's one
// transaction. False when nothing could be committed.
bool carry_over(sqlite::Database& fresh, const std::filesystem::path& damaged_path,
                const std::filesystem::path& kept, bool log_lost) {
    const std::vector<CarriedTable> tables = carried_tables();
    auto transaction = sqlite::Transaction::begin(fresh);
    if (!transaction) return false;
    CarriedWork carried;
    // Read only: a read-write connection would fold the log into the damaged file on closing.
    auto opened =
        sqlite::Database::open(damaged_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    // A file cut short says it has more pages than it holds, and SQLite then reads none of it;
    // with the schema writable it reads the pages that are there. Nothing is written.
    if (opened && opened->busy_timeout(kDamagedBusyMilliseconds) &&
        opened->execute("PRAGMA writable_schema=ON")) {
        if (auto savepoint = fresh.execute("SAVEPOINT carried"); savepoint) {
            for (const CarriedTable& table : tables)
                copy_readable_rows(opened->handle(), fresh.handle(), table.name);
            // All or nothing: carried journals that do not load are not kept.
            ClientView loaded;
            if (reload_journals(fresh, loaded)) {
                for (const CarriedTable& table : tables) {
                    if (table.counted == CarriedTable::Counted::not_counted) continue;
                    const std::size_t count = count_unconfirmed(fresh.handle(), table);
                    (table.counted == CarriedTable::Counted::comments ? carried.comments
                                                                      : carried.operations) += count;
                }
                if (!fresh.execute("RELEASE carried")) return false;
            } else if (!fresh.execute("ROLLBACK TO carried; RELEASE carried")) {
                return false;
            }
        }
    }
    if (!fresh.execute(std::string(kReplacementTable))) return false;
    auto record = fresh.prepare("INSERT INTO cache_replacement VALUES(1,?1,?2,?3,?4)");
    if (!record || !record->bind(1, std::string_view(kept.filename().string())) ||
        !record->bind(2, static_cast<std::int64_t>(carried.comments)) ||
        !record->bind(3, static_cast<std::int64_t>(carried.operations)) ||
        !record->bind(4, std::int64_t{log_lost ? 1 : 0}) || !record->run())
        return false;
    torvi::platform::kill_point("cache_replace.carrying");
    return transaction->commit().has_value();
}

// Reads a 32-bit word of the log, big-endian as the log's header and frame headers are.
std::uint32_t big_endian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The log's running checksum over `bytes` (a multiple of 8), words in the log's own order.
void add_checksum(const unsigned char* bytes, std::size_t size, bool big, std::uint32_t& first,
                  std::uint32_t& second) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        std::uint32_t x0 = 0;
        std::uint32_t x1 = 0;
        if (big) {
            x0 = big_endian(bytes + at);
            x1 = big_endian(bytes + at + 4);
        } else {
            x0 = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                 std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
            x1 = std::uint32_t{bytes[at + 4]} | std::uint32_t{bytes[at + 5]} << 8 |
                 std::uint32_t{bytes[at + 6]} << 16 | std::uint32_t{bytes[at + 7]} << 24;
        }
        first += x0 + second;
        second += x1 + first;
    }
}

}  // namespace

bool check_finds_damage(sqlite::Database& database) {
    auto check = database.prepare("PRAGMA quick_check");
    if (!check) return database.damage_found();
    while (true) {
        auto row = check->step();
        if (!row) return database.damage_found();
        if (!*row) return false;
        if (check->text(0).value_or("") != "ok") {
            database.note_damage();
            return true;
        }
    }
}

bool file_damaged(const std::filesystem::path& path) {
    auto opened = sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) return sqlite::damaged(opened.error());
    if (!opened->busy_timeout(kDamagedBusyMilliseconds)) return false;
    return check_finds_damage(*opened);
}

bool log_lost_commits(const std::filesystem::path& path) {
    std::ifstream log(companion_of(path, "-wal"), std::ios::binary);
    if (!log) return false;
    unsigned char header[32];
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return false;
    const std::uint32_t magic = big_endian(header);
    if (magic != 0x377f0682u && magic != 0x377f0683u) return false;
    const bool big = (magic & 1u) != 0;
    std::uint32_t page_size = big_endian(header + 8);
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return false;
    const std::uint32_t salt[2] = {big_endian(header + 16), big_endian(header + 20)};
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    add_checksum(header, 24, big, first, second);
    if (first != big_endian(header + 24) || second != big_endian(header + 28)) return false;

    std::vector<unsigned char> frame(24 + std::size_t{page_size});
    bool readable = true;
    while (log.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()))) {
        const bool ours = big_endian(frame.data() + 8) == salt[0] && big_endian(frame.data() + 12) == salt[1];
        const bool commit = big_endian(frame.data() + 4) != 0;
        if (readable) {
            add_checksum(frame.data(), 8, big, first, second);
            add_checksum(frame.data() + 24, page_size, big, first, second);
            readable = ours && first == big_endian(frame.data() + 16) &&
                       second == big_endian(frame.data() + 20);
        } else if (ours && commit) {
            // Past the readable frames and of this generation (an older one's frames, left
            // behind a checkpoint, carry other salts): a commit that SQLite drops.
            return true;
        }
    }
    return false;
}

void finish_replacement(const std::filesystem::path& path) {
    const std::filesystem::path staging = staging_of(path);
    if (!path_taken(staging)) {
        remove_with_companions(staging);
        return;
    }
    const std::optional<std::filesystem::path> kept = recorded_kept(staging);
    if (!kept) {
        // Unfinished: the damaged file is still in place, and the next replacement begins again.
        remove_with_companions(staging);
        return;
    }
    // The damaged file's names, the log's first, then the file's; each step is done once.
    for (std::string_view companion : kCacheCompanions)
        if (path_taken(companion_of(path, companion)) &&
            !link_once(companion_of(path, companion), companion_of(*kept, companion)))
            return;
    torvi::platform::kill_point("cache_replace.logs_kept");
    if (path_taken(path) && !path_taken(*kept) && !link_once(path, *kept)) return;
    sync_directory(path.parent_path());
    torvi::platform::kill_point("cache_replace.kept");
    // The fresh file must never find the damaged file's log beside it.
    for (std::string_view companion : kCacheCompanions) {
        std::error_code error;
        std::filesystem::remove(companion_of(path, companion), error);
        if (error) return;
    }
    torvi::platform::kill_point("cache_replace.logs_removed");
    std::error_code error;
    std::filesystem::rename(staging, path, error);
    if (error) return;
    sync_directory(path.parent_path());
    torvi::platform::kill_point("cache_replace.in_place");
}

bool replace_damaged(const std::filesystem::path& path, const PrepareTables& prepare,
                     bool log_lost) {
    const std::filesystem::path staging = staging_of(path);
    remove_with_companions(staging);
    const std::optional<std::filesystem::path> kept = kept_name(path);
    if (!kept) return false;
    {
        if (!torvi::platform::make_private_file(staging)) return false;
        auto opened = sqlite::Database::open(
            staging.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        // Built with a rollback journal: committed, it is one whole file to rename.
        if (!opened || !opened->busy_timeout(kDamagedBusyMilliseconds) ||
            !opened->execute("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;") ||
            !prepare(*opened) || !carry_over(*opened, path, *kept, log_lost)) {
            remove_with_companions(staging);
            return false;
        }
    }
    torvi::platform::kill_point("cache_replace.built");
    finish_replacement(path);
    return !path_taken(staging);
}

std::expected<std::optional<Replacement>, ClientError> take_replacement(
    sqlite::Database& database) {
    {
        auto exists = database.prepare(
            "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND "
            "name='cache_replacement')");
        if (!exists) return cache_failed();
        auto found = exists->step();
        if (!found || !*found) return cache_failed();
        if (exists->integer(0) == 0) return std::optional<Replacement>{};
    }
    std::optional<Replacement> replacement;
    {
        auto select = database.prepare(
            "SELECT kept,comments,operations,log_lost FROM cache_replacement WHERE id=1");
        if (!select) return cache_failed();
        auto row = select->step();
        if (!row) return cache_failed();
        if (*row)
            replacement = Replacement{select->text(0).value_or(""),
                                      static_cast<std::size_t>(select->integer(1)),
                                      static_cast<std::size_t>(select->integer(2)),
                                      select->integer(3) != 0};
    }
    if (!database.execute("DROP TABLE cache_replacement")) return cache_failed();
    return replacement;
}

}  // namespace torvi_client
