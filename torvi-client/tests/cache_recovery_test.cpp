// A cache file that SQLite reports damaged, found at opening: kept whole beside a fresh file,
// the queued work it still gives carried over and sent once, the fresh file synced from a
// snapshot, and one sentence that says so; a file that is only busy is left where it is.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/workspace_client.h"
#include "torvi_client/sentences.h"

namespace torvi_client::cache_recovery_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLong = 20s;
const std::string kTask = "00000000-0000-4000-8000-0000000000c1";
const std::string kComment = "00000000-0000-4000-8000-0000000000c2";
const std::string kBody = "Still here after the damage";

// Enough tasks with long briefs that the saved view fills the middle of the file.
json seed() {
    const std::string workspace(torvi::testing::FakeWorkspace::kWorkspaceId);
    json tasks = json::array();
    tasks.push_back({{"id", kTask}, {"workspace_id", workspace}, {"title", "Kept"}, {"version", 3}});
    for (int n = 0; n < 79; ++n)
        tasks.push_back({{"id", testing::numbered_uuid(2000 + n)},
                         {"workspace_id", workspace},
                         {"title", "Filler " + std::to_string(n)},
                         {"description", std::string(2000, static_cast<char>('a' + n % 26))},
                         {"version", 1}});
    return {{"tasks", tasks}};
}

// Bytes no SQLite page holds, the same in every run.
void write_garbage(const std::filesystem::path& path, std::uintmax_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    std::uint32_t state = 0x2545F491u;
    for (int n = 0; n < 16 * 1024; ++n) {
        state = state * 1664525u + 1013904223u;
        file.put(static_cast<char>(state >> 24));
    }
}

std::size_t service_comments(const torvi::testing::FakeWorkspace& workspace) {
    std::size_t count = 0;
    const json state = workspace.state();
    for (const json& row : state["feedback"])
        if (row.value("body", "") == kBody) ++count;
    return count;
}

void fast(OpenOptions& options) {
    options.stream.connect_timeout = 5s;
    options.reconnect_delay = 100ms;
}

TEST(DamagedCache, IsKeptBesideAFreshCacheThatSyncsAndSendsTheQueuedCommentOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        std::size_t carried;  // queued comments still readable
    };
    const Case cases[] = {
        {"truncated to half",
         [](const std::filesystem::path& path) {
             std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
         },
         1},
        {"garbage in a page of its middle",
         [](const std::filesystem::path& path) {
             write_garbage(path, std::filesystem::file_size(path) / 2 / 4096 * 4096);
         },
         1},
        {"no database at all", [](const std::filesystem::path& path) { write_garbage(path, 0); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WorkspaceClient client(seed(), fast);
        ASSERT_EQ(client.snapshot(), "ok");
        ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, kComment));
        client.close();
        const std::filesystem::path path = client.file.path();
        c.damage(path);
        const std::string damaged = torvi::testing::read_file(path);

        ASSERT_EQ(client.reopened(fast), "ok");
        const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(torvi::testing::read_file(kept[0]), damaged);
        const std::string sentence =
            sentences::cache_replaced_sentence(kept[0].string(), c.carried, 0);
        EXPECT_EQ(client.coordinator().replaced_cache(), sentence);
        const SharedView opened = client.coordinator().view();
        EXPECT_EQ(opened->error, sentence);
        ASSERT_EQ(opened->pending.size(), c.carried);
        if (c.carried > 0) {
            EXPECT_EQ(opened->pending[0].id, kComment);
        }
        EXPECT_TRUE(opened->tasks.empty());

        client.start();
        const auto synced = client.wait_view(
            [](const ClientView& v) {
                return v.connection == "online" && v.pending.empty() && v.tasks.size() == 80;
            },
            kLong);
        ASSERT_TRUE(synced.has_value());
        EXPECT_EQ(synced->error, sentence);
        EXPECT_EQ(client.workspace.effects(kComment), c.carried);
        EXPECT_EQ(service_comments(client.workspace), c.carried);
        client.runtime.block_on(client.coordinator().stop());
        // The damaged file stays as it was kept.
        EXPECT_EQ(torvi::testing::read_file(kept[0]), damaged);
    }
}

TEST(DamagedCache, AFileThatIsOnlyBusyIsLeftWhereItIsWithItsFailure) {
    testing::WorkspaceClient client(seed(), fast);
    ASSERT_EQ(client.snapshot(), "ok");
    client.close();
    const std::filesystem::path path = client.file.path();
    // Another process holds the write lock past the opening's busy timeout.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(client.reopened(fast), sentences::cache_failed);
    EXPECT_TRUE(testing::kept_damaged_caches(path.parent_path()).empty());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_EQ(client.reopened(fast), "ok");
    EXPECT_EQ(client.coordinator().replaced_cache(), std::nullopt);
    EXPECT_EQ(client.coordinator().view()->tasks.size(), 80u);
}

}  // namespace
}  // namespace torvi_client::cache_recovery_test
