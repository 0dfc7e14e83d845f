#include "cache_recovery.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "torvi_client/cache_database.h"
#include "torvi_client/client_view.h"
#include "torvi_client/sqlite/transaction.h"

namespace torvi_client {
namespace {

constexpr int kDamagedBusyMilliseconds = 2000;
constexpr std::array<std::string_view, 2> kCacheCompanions = {"-wal", "-shm"};

// The tables carried from a damaged file, and which of their rows count as unconfirmed work
// (none: the table is carried but not counted). Query caches, the saved view and the event
// window are not carried: the snapshot brings them back.
struct CarriedTable {
    std::string_view name;
    enum class Counted { not_counted, comments, operations } counted;
    std::string_view unconfirmed;
};
constexpr CarriedTable kCarried[] = {
    {"outbox", CarriedTable::Counted::comments, "1"},
    {"feedback_receipts", CarriedTable::Counted::not_counted, ""},
    {"task_creation", CarriedTable::Counted::operations, "1"},
    {"task_edit_operations", CarriedTable::Counted::operations,
     "json_extract(value,'$.state')='pending'"},
    {"release_operations", CarriedTable::Counted::operations, "state='pending'"},
    {"group_feedback_operations", CarriedTable::Counted::operations, "state='pending'"},
    {"review_operations", CarriedTable::Counted::operations, "state='pending'"},
    {"review_sources", CarriedTable::Counted::not_counted, ""},
    {"task_imports", CarriedTable::Counted::operations, "state='pending'"},
    {"local_task_repositories", CarriedTable::Counted::not_counted, ""},
    {"image_stages", CarriedTable::Counted::not_counted, ""},
    {"image_operations", CarriedTable::Counted::operations, "state='pending'"},
};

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

// Copies the table's readable rows, up to the first row the kept file cannot give.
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

// "20261225-073015", the current time in UTC.
std::string damage_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return std::string(text, length);
}

}  // namespace

bool cache_damaged(const std::filesystem::path& path) {
    // Read-write without creating, so that a log left beside it is read as SQLite would; the
    // check itself writes nothing.
    auto opened = sqlite::Database::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return sqlite::damaged(opened.error());
    sqlite::Database database = std::move(*opened);
    if (!database.busy_timeout(kDamagedBusyMilliseconds)) return false;
    auto check = database.prepare("PRAGMA quick_check");
    if (!check) return sqlite::damaged(check.error());
    while (true) {
        auto row = check->step();
        if (!row) return sqlite::damaged(row.error());
        if (!*row) return false;
        if (check->text(0).value_or("") != "ok") return true;
    }
}

std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path) {
    const std::string base =
        path.stem().string() + ".damaged-" + damage_stamp();
    std::filesystem::path kept;
    for (int attempt = 1; attempt < 100 && kept.empty(); ++attempt) {
        std::filesystem::path candidate =
            path.parent_path() /
            (base + (attempt == 1 ? "" : "-" + std::to_string(attempt)) + path.extension().string());
        bool taken = path_taken(candidate);
        for (std::string_view companion : kCacheCompanions)
            taken = taken || path_taken(companion_of(candidate, companion));
        if (!taken) kept = std::move(candidate);
    }
    if (kept.empty()) return std::nullopt;
    std::vector<std::string_view> moved;
    std::error_code error;
    for (std::string_view companion : kCacheCompanions) {
        if (!path_taken(companion_of(path, companion))) continue;
        std::filesystem::rename(companion_of(path, companion), companion_of(kept, companion), error);
        if (error) break;
        moved.push_back(companion);
    }
    if (!error) std::filesystem::rename(path, kept, error);
    if (!error) return kept;
    for (std::string_view companion : moved) {
        std::error_code ignored;
        std::filesystem::rename(companion_of(kept, companion), companion_of(path, companion), ignored);
    }
    return std::nullopt;
}

CarriedWork carry_over(sqlite::Database& fresh, const std::filesystem::path& kept) {
    // Read only: a read-write connection could fold the kept log into the kept file on closing.
    auto opened = sqlite::Database::open(kept.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) return {};
    sqlite::Database damaged = std::move(*opened);
    // A file cut short says it has more pages than it holds, and SQLite then reads none of it;
    // with the schema writable it reads the pages that are there. Nothing is written.
    if (!damaged.busy_timeout(kDamagedBusyMilliseconds) ||
        !damaged.execute("PRAGMA writable_schema=ON"))
        return {};
    auto transaction = sqlite::Transaction::begin(fresh);
    if (!transaction) return {};
    for (const CarriedTable& table : kCarried) copy_readable_rows(damaged.handle(), fresh.handle(), table.name);
    ClientView loaded;
    if (!reload_journals(fresh, loaded)) return {};
    CarriedWork carried;
    for (const CarriedTable& table : kCarried) {
        if (table.counted == CarriedTable::Counted::not_counted) continue;
        const std::size_t count = count_unconfirmed(fresh.handle(), table);
        if (table.counted == CarriedTable::Counted::comments)
            carried.comments += count;
        else
            carried.operations += count;
    }
    if (!transaction->commit()) return {};
    return carried;
}

}  // namespace torvi_client
