#pragma once
// A connector directory in a fresh temporary folder, a fake workspace client
// holding a view, a clock that tests move by hand, and direct access to the
// store file for seeding rows, reading them back and injecting failures with
// triggers.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi/testing/connector_records.h"
#include "torvi/testing/fake_workspace_client.h"
#include "torvi/testing/view_builder.h"
#include "torvi/time/clock.h"
#include "torvi_connectors/engine.h"

namespace torvi_connectors::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kNow = 1'700'000'000;

inline mode_t mode_of(const fs::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
    return metadata.st_mode & 07777;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Raw SQL on the store file, outside the engine.
class StoreFile {
  public:
    explicit StoreFile(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    ~StoreFile() { sqlite3_close_v2(db_); }
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    void execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (message ? message : "?");
        }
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
            const auto* text = sqlite3_column_text(statement, 0);
            values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(statement);
        return values;
    }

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

    void insert(const Record& record) { insert_text(record.view.id, torvi::json::to_text(record)); }

    std::vector<Record> records() {
        std::vector<Record> records;
        for (const auto& text : column("SELECT value FROM connections ORDER BY rowid")) {
            auto record = torvi::json::read_text<Record>(text);
            EXPECT_TRUE(record) << text;
            if (record) records.push_back(std::move(*record));
        }
        return records;
    }

  private:
    sqlite3* db_ = nullptr;
};

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = "/tmp/torvi-engine-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        directory_ = root_ / "connectors" / "profile";
        clock_->set(at(kNow));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    static torvi::time::UtcTime at(std::uint64_t seconds) {
        return torvi::time::UtcTime{
            std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds))), 0};
    }

    ConnectorResult<Engine> open() { return Engine::open(directory_, client_, {clock_}); }

    // Opens once so that the store exists with its identity, then seeds rows.
    void seed(const std::vector<Record>& records) {
        ASSERT_TRUE(open());
        StoreFile file(store_path());
        for (const auto& record : records) file.insert(record);
    }

    fs::path store_path() const { return directory_ / "connections.sqlite"; }

    fs::path root_;
    fs::path directory_;
    std::shared_ptr<torvi::testing::FakeWorkspaceClient> client_ =
        std::make_shared<torvi::testing::FakeWorkspaceClient>(
            torvi::testing::ViewBuilder().build());
    std::shared_ptr<torvi::time::ManualClock> clock_ = std::make_shared<torvi::time::ManualClock>();
};

}  // namespace torvi_connectors::testing
