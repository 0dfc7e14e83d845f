#pragma once
// A connector directory in a fresh temporary folder, a fake workspace client
// holding a view, a clock that tests move by hand, and direct access to the
// store file for seeding rows, reading them back and injecting failures with
// triggers.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "torvi/json/record.h"
#include "torvi/testing/connector_records.h"
#include "torvi/testing/connector_store_file.h"
#include "torvi/testing/fake_workspace_client.h"
#include "torvi/testing/temp_directory.h"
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

using StoreFile = torvi::testing::ConnectorStoreFile;

class EngineTest : public ::testing::Test {
  protected:
    // A fresh folder each time: a table of cases sets up again for each case.
    void SetUp() override {
        scratch_.emplace();
        root_ = scratch_->path();
        directory_ = root_ / "connectors" / "profile";
        clock_->set(at(kNow));
    }
    void TearDown() override { scratch_.reset(); }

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

    std::optional<torvi::testing::TempDirectory> scratch_;
    fs::path root_;
    fs::path directory_;
    std::shared_ptr<torvi::testing::FakeWorkspaceClient> client_ =
        std::make_shared<torvi::testing::FakeWorkspaceClient>(
            torvi::testing::ViewBuilder().build());
    std::shared_ptr<torvi::time::ManualClock> clock_ = std::make_shared<torvi::time::ManualClock>();
};

}  // namespace torvi_connectors::testing
