#pragma once
// A client cache database in a fresh temporary directory, opened the way the
// coordinator opens it, with its core and import tables; statement helpers;
// and a dump of every table's rows to compare a file before and after a
// failed save; the damaged caches kept aside beside it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvi/testing/temp_directory.h"
#include "torvi_client/cache_database.h"
#include "torvi_client/imports/local_worktrees.h"
#include "torvi_client/store.h"

namespace torvi_client::testing {

class CacheFile {
  public:
    std::filesystem::path path() const { return scratch_.path() / "cache.sqlite"; }

    sqlite::Database open() const {
        auto database =
            sqlite::Database::open(path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                        SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
        if (!database) std::abort();
        if (!database->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;") ||
            !create_core_tables(*database) || !imports::initialize(*database))
            std::abort();
        return std::move(*database);
    }

    Store store() const { return Store{open(), std::make_shared<const ClientView>(), false}; }

  private:
    torvi::testing::TempDirectory scratch_;
};

// Runs statements that must succeed.
inline void execute(sqlite::Database& database, const std::string& sql) {
    ASSERT_TRUE(database.execute(sql).has_value()) << sql;
}

// The first column of the first row, or none without a row.
inline std::optional<std::string> text_of(sqlite::Database& database, const std::string& sql) {
    auto select = database.prepare(sql);
    if (!select || !select->step().value_or(false)) return std::nullopt;
    return select->text(0);
}

// The damaged caches the coordinator kept aside in a directory.
inline std::vector<std::filesystem::path> kept_damaged_caches(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("cache.damaged-") && name.ends_with(".sqlite")) kept.push_back(entry.path());
    }
    return kept;
}

// Every row of every table, in a stable order, as text.
inline std::string dump_tables(sqlite::Database& database) {
    std::string dump;
    auto tables =
        database.prepare("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
    if (!tables) return "<no schema>";
    while (tables->step().value_or(false)) {
        const std::string name = tables->text(0).value_or("");
        auto columns = database.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        if (!columns || !columns->bind(1, std::string_view(name))) return "<no columns>";
        std::string list;
        // JSON holds no BLOB: a blob is shown by its length and first bytes.
        while (columns->step().value_or(false)) {
            const std::string column = "\"" + columns->text(0).value_or("") + "\"";
            list += (list.empty() ? "" : ",") + ("iif(typeof(" + column + ")='blob','blob '||length(" +
                                                 column + ")||' '||hex(substr(" + column +
                                                 ",1,16))," + column + ")");
        }
        dump += "[" + name + "]\n";
        auto rows = database.prepare("SELECT json_array(" + list + ") FROM \"" + name +
                                     "\" ORDER BY rowid");
        if (!rows) return "<unreadable " + name + ">";
        while (rows->step().value_or(false)) dump += rows->text(0).value_or("null") + "\n";
    }
    return dump;
}

}  // namespace torvi_client::testing
