/*
 * Gives a test one SQLite handle on an existing store file for as long as the object lives.
 * Records pass through as JSON text: insert and insert_text write rows, while records reads them
 * back through column. Problems are reported as gtest failures, not as return values.
 */
#pragma once
// Raw SQL on a connector store file while no engine has it open: seeding rows, reading them back
// and injecting failures with triggers. Test thread only.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi_connectors/records.h"

namespace torvi::testing {

class ConnectorStoreFile {
  public:
    // Without the create flag a missing file is a failure, not a new empty store. The test goes on
    // after it, and the destructor still releases the handle.
    explicit ConnectorStoreFile(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    ~ConnectorStoreFile() { sqlite3_close_v2(db_); }
    // A copy would close the same handle a second time.
    ConnectorStoreFile(const ConnectorStoreFile&) = delete;
    ConnectorStoreFile& operator=(const ConnectorStoreFile&) = delete;

    // The text may hold several statements; they run in order up to the first error.
    void execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "?");
        }
        // SQLite allocated the message, so SQLite frees it; null is accepted.
        sqlite3_free(message);
    }

    // The first column of every row, as text ("NULL" for null).
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> values;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql;
            return values;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The pointer holds only until the next step, so the text is copied into the vector at
            // once.
            const auto* text = sqlite3_column_text(statement, 0);
            values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(statement);
        return values;
    }

    // The text is not checked, so a test can also seed a row that does not parse as a record.
    // Bound parameters let it contain quotes. ASSERT_EQ needs a function that returns void.
    void insert_text(const std::string& id, const std::string& text) {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO connections VALUES(?1,?2)", -1, &statement,
                                     nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    void insert(const torvi_connectors::Record& record) { insert_text(record.view.id, torvi::json::to_text(record)); }

    // A row that does not parse fails the test and is left out, so the result can be shorter than
    // the table.
    std::vector<torvi_connectors::Record> records() {
        std::vector<torvi_connectors::Record> records;
        for (const auto& text : column("SELECT value FROM connections ORDER BY rowid")) {
            auto record = torvi::json::read_text<torvi_connectors::Record>(text);
            EXPECT_TRUE(record) << text;
            if (record) records.push_back(std::move(*record));
        }
        return records;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace torvi::testing
