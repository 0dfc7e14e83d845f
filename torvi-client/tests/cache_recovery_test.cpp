// A cache file that SQLite reports damaged, found at opening or by any later statement, or
// whose log lost committed changes: kept whole (with its log and shared memory) beside a fresh
// file, the queued work it still gives carried over and sent once, the fresh file synced from a
// snapshot, and one sentence that says so; a file that is only busy is left where it is, and a
// link or a pipe in the cache's place is refused as it is.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <memory>
#include <set>

#include "feature_tables.h"
#include "support/group_client.h"
#include "support/image_comment_client.h"
#include "support/import_client.h"
#include "support/release_client.h"
#include "support/review_command_client.h"
#include "support/task_edit_client.h"
#include "support/test_hooks.h"
#include "support/workspace_client.h"
#include "support/workspace_probe.h"
#include "torvi/testing/kill_points.h"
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
void write_garbage(const std::filesystem::path& path, std::uintmax_t offset,
                   std::size_t size = 16 * 1024) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    std::uint32_t state = 0x2545F491u;
    for (std::size_t n = 0; n < size; ++n) {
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

constexpr std::uintmax_t kPage = 4096;

std::filesystem::path beside(const std::filesystem::path& path, const char* suffix) {
    std::filesystem::path companion = path;
    companion += suffix;
    return companion;
}

// A statement on the file, outside the coordinator.
void on_file(const std::filesystem::path& path, const std::function<void(sqlite3*)>& use) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    use(db);
    sqlite3_close(db);
}
void run_sql(sqlite3* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
}

// The root page of each index of the file, by name.
std::vector<std::pair<std::string, std::uintmax_t>> index_pages(const std::filesystem::path& path) {
    std::vector<std::pair<std::string, std::uintmax_t>> pages;
    on_file(path, [&pages](sqlite3* db) {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT name,rootpage FROM sqlite_schema WHERE type='index' ORDER BY name",
                           -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW)
            pages.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                               static_cast<std::uintmax_t>(sqlite3_column_int64(select, 1)));
        sqlite3_finalize(select);
    });
    return pages;
}

// Garbage over one whole page (numbered from 1).
void damage_page(const std::filesystem::path& path, std::uintmax_t page) {
    write_garbage(path, (page - 1) * kPage, kPage);
}

// Closes the client and leaves the file's log and shared memory beside it, as a process
// killed with its cache open would.
void close_keeping_log(testing::WorkspaceClient& client) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(client.file.path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    run_sql(other, "SELECT count(*) FROM outbox");
    client.close();
    sqlite3_close(other);
    ASSERT_TRUE(std::filesystem::exists(beside(client.file.path(), "-wal")));
}

std::string comment_id(int n) { return testing::numbered_uuid(900 + n); }

// Queues `count` comments while the worker is stopped.
void queue_comments(testing::WorkspaceClient& client, int count) {
    for (int n = 0; n < count; ++n)
        ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, comment_id(n)));
}

// The reopened client replaced the damaged file: kept once, as it was found, with the sentence
// for what was carried; synced, every carried comment is sent exactly once and none stays.
void expect_replaced(testing::WorkspaceClient& client, const std::string& damaged,
                     std::size_t carried, bool log_lost = false) {
    const std::filesystem::path path = client.file.path();
    const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(torvi::testing::read_file(kept[0]), damaged);
    EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "cache.replacing.sqlite"));
    const std::string sentence =
        sentences::cache_replaced_sentence(kept[0].string(), carried, 0, log_lost);
    EXPECT_EQ(client.coordinator().replaced_cache(), sentence);
    EXPECT_EQ(client.coordinator().view()->pending.size(), carried);
    client.start();
    const auto synced = client.wait_view(
        [](const ClientView& v) { return v.connection == "online" && v.pending.empty() && !v.tasks.empty(); },
        kLong);
    ASSERT_TRUE(synced.has_value());
    EXPECT_EQ(synced->error, sentence);
    EXPECT_EQ(service_comments(client.workspace), carried);
    for (std::size_t n = 0; n < carried; ++n)
        EXPECT_EQ(client.workspace.effects(comment_id(static_cast<int>(n))), 1u) << n;
    client.runtime.block_on(client.coordinator().stop());
    EXPECT_EQ(torvi::testing::read_file(kept[0]), damaged);
}

json one_task() {
    return {{"tasks",
             {{{"id", kTask},
               {"workspace_id", torvi::testing::FakeWorkspace::kWorkspaceId},
               {"title", "Kept"},
               {"version", 3}}}}};
}

// The root page of the file's index of that name; 0 when there is none.
std::uintmax_t index_page(const std::filesystem::path& path, std::string_view index) {
    for (const auto& [name, root] : index_pages(path))
        if (name == index) return root;
    return 0;
}

// Closes the client's cache with two queued comments, the second only in its log, and puts
// garbage over the event window's index in the file: the file and its log as they are then.
std::pair<std::string, std::string> damaged_with_log(testing::WorkspaceClient& client) {
    const std::filesystem::path path = client.file.path();
    EXPECT_EQ(client.snapshot(), "ok");
    queue_comments(client, 1);
    on_file(path, [](sqlite3* db) { run_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    EXPECT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, comment_id(1)));
    const std::uintmax_t page = index_page(path, "sqlite_autoindex_seen_1");
    close_keeping_log(client);
    EXPECT_NE(page, 0u);
    damage_page(path, page);
    return {torvi::testing::read_file(path), torvi::testing::read_file(beside(path, "-wal"))};
}

// Garbage over the root page of any index (the outbox's, the event window's, every journal's):
// the opening's own check finds what its reads never touch.
TEST(DamagedCache, AnIndexPageOfAnyTableIsFoundAtOpening) {
    std::vector<std::pair<std::string, std::uintmax_t>> indexes;
    {
        testing::WorkspaceClient client(one_task(), fast);
        client.close();
        indexes = index_pages(client.file.path());
    }
    ASSERT_GT(indexes.size(), 10u);
    for (const auto& [name, page] : indexes) {
        SCOPED_TRACE(name);
        testing::WorkspaceClient client(one_task(), fast);
        ASSERT_EQ(client.snapshot(), "ok");
        queue_comments(client, 1);
        client.close();
        damage_page(client.file.path(), page);
        const std::string damaged = torvi::testing::read_file(client.file.path());
        ASSERT_EQ(client.reopened(fast), "ok");
        expect_replaced(client, damaged, 1);
    }
}

// A small cache cut short at several lengths: whatever a reader can still take of the outbox
// is carried and sent once, and the sentence counts exactly that.
TEST(DamagedCache, ASmallCacheCutShortCarriesWhatCanBeRead) {
    for (const double kept_part : {0.9, 0.75, 0.5, 0.25}) {
        SCOPED_TRACE(kept_part);
        testing::WorkspaceClient client(one_task(), fast);
        ASSERT_EQ(client.snapshot(), "ok");
        queue_comments(client, 2);
        client.close();
        const std::filesystem::path path = client.file.path();
        const auto pages = std::filesystem::file_size(path) / kPage;
        std::filesystem::resize_file(
            path, static_cast<std::uintmax_t>(static_cast<double>(pages) * kept_part) * kPage);
        const std::string damaged = torvi::testing::read_file(path);
        ASSERT_EQ(client.reopened(fast), "ok");
        const std::size_t carried = client.coordinator().view()->pending.size();
        EXPECT_TRUE(carried == 0 || carried == 2) << carried;
        expect_replaced(client, damaged, carried);
    }
}

// Damage found by a statement while the coordinator runs, in pages the opening passed: the
// outbox's index (recording the first sent comment fails) and the event window's (applying the
// comment's event fails). The worker goes on from a fresh cache; both comments reach the
// service exactly once, with no retry and no restart.
TEST(DamagedCache, DamageFoundByAnyStatementTakesTheSameRoad) {
    for (const char* index : {"sqlite_autoindex_outbox_1", "sqlite_autoindex_seen_1"}) {
        SCOPED_TRACE(index);
        testing::WorkspaceClient client(one_task(), fast);
        ASSERT_EQ(client.snapshot(), "ok");
        queue_comments(client, 2);
        const std::filesystem::path path = client.file.path();
        const std::uintmax_t page = index_page(path, index);
        ASSERT_NE(page, 0u);
        // Every page in the file itself, then garbage over the index, then a commit of
        // another connection, so that the coordinator reads its pages from the file again.
        on_file(path, [](sqlite3* db) { run_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
        damage_page(path, page);
        on_file(path, [](sqlite3* db) {
            run_sql(db, "INSERT INTO identity SELECT 2,value FROM identity WHERE 0");
            run_sql(db, "UPDATE cache_refresh SET version=version");
        });
        client.start();
        const auto synced = client.wait_view(
            [](const ClientView& v) {
                return v.connection == "online" && v.pending.empty() && v.error.has_value();
            },
            kLong);
        ASSERT_TRUE(synced.has_value()) << client.coordinator().view()->connection << " "
                                        << client.coordinator().view()->error.value_or("");
        const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(synced->error, sentences::cache_replaced_sentence(kept[0].string(), 2, 0));
        for (int n = 0; n < 2; ++n) EXPECT_EQ(client.workspace.effects(comment_id(n)), 1u) << n;
        EXPECT_EQ(service_comments(client.workspace), 2u);
        client.runtime.block_on(client.coordinator().stop());
    }
}

// The damaged file is kept with its log exactly as found: the check and the carrying only
// read, so the log is never folded into the file; the comment only the log holds is carried.
TEST(DamagedCache, TheFileAndItsLogAreKeptAsFound) {
    testing::WorkspaceClient client(one_task(), fast);
    const std::filesystem::path path = client.file.path();
    const auto [damaged, log] = damaged_with_log(client);
    ASSERT_TRUE(std::filesystem::exists(beside(path, "-shm")));

    ASSERT_EQ(client.reopened(fast), "ok");
    const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(torvi::testing::read_file(beside(kept[0], "-wal")), log);
    EXPECT_TRUE(std::filesystem::exists(beside(kept[0], "-shm")));
    expect_replaced(client, damaged, 2);
    EXPECT_EQ(torvi::testing::read_file(beside(kept[0], "-wal")), log);
}

// Garbage over the first frames of the log: SQLite reads the file as after a crash, without
// the commits behind them. The log is kept with the file, and the sentence says that recent
// changes may be lost; the comment the file itself holds is carried and sent once.
TEST(DamagedCache, ALogThatLostCommitsIsKeptAndTheSentenceSaysSo) {
    testing::WorkspaceClient client(one_task(), fast);
    ASSERT_EQ(client.snapshot(), "ok");
    queue_comments(client, 1);
    const std::filesystem::path path = client.file.path();
    on_file(path, [](sqlite3* db) { run_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
    ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, testing::numbered_uuid(990)));
    ASSERT_TRUE(client.coordinator().add_feedback_with_id(kTask, kBody, testing::numbered_uuid(991)));
    close_keeping_log(client);
    write_garbage(beside(path, "-wal"), 32, kPage + 24);
    const std::string damaged = torvi::testing::read_file(path);
    const std::string log = torvi::testing::read_file(beside(path, "-wal"));

    ASSERT_EQ(client.reopened(fast), "ok");
    const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(torvi::testing::read_file(beside(kept[0], "-wal")), log);
    expect_replaced(client, damaged, 1, true);
    EXPECT_EQ(client.workspace.effects(testing::numbered_uuid(990)), 0u);
}

// A link or a pipe in the cache's place: refused at once with its own sentence, by the
// opening and by the restore's read; the link's target and the pipe stay as they are.
TEST(DamagedCache, ALinkOrAPipeInTheCachesPlaceIsRefusedAsItIs) {
    testing::WorkspaceClient client(one_task(), fast);
    client.close();
    const std::filesystem::path path = client.file.path();
    std::filesystem::remove(path);
    const std::filesystem::path target = path.parent_path() / "notes.txt";
    std::ofstream(target) << "the user's own file";
    const struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"link", [&] { std::filesystem::create_symlink(target, path); }},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto before = std::filesystem::symlink_status(path).type();
        EXPECT_EQ(client.reopened(fast), sentences::cache_not_regular);
        EXPECT_FALSE(Coordinator::cached_view(path, client.profile()).has_value());
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        EXPECT_EQ(torvi::testing::read_file(target), "the user's own file");
        EXPECT_TRUE(testing::kept_damaged_caches(path.parent_path()).empty());
        std::filesystem::remove(path);
    }
}

// The replacement killed at each of its steps (the probe opens the damaged cache and dies
// there): the next start finishes it or begins it again, keeps the file and its log as they were
// found, once, and sends both comments exactly once.
TEST(DamagedCacheKill, EveryStepOfTheReplacementEndsWithOneKeptFileAndEachCommentSentOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    for (const char* point : {"cache_replace.carrying", "cache_replace.built",
                              "cache_replace.logs_kept", "cache_replace.kept",
                              "cache_replace.logs_removed", "cache_replace.in_place"}) {
        SCOPED_TRACE(point);
        testing::WorkspaceClient client(one_task(), fast);
        const std::filesystem::path path = client.file.path();
        const auto [damaged, log] = damaged_with_log(client);

        ASSERT_TRUE(torvi::testing::run_until_killed(
            client.service, testing::probe_command(client, {}), torvi::testing::Interruption::at(point)));
        ASSERT_EQ(client.reopened(fast), "ok");
        const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(torvi::testing::read_file(beside(kept[0], "-wal")), log);
        expect_replaced(client, damaged, 2);
    }
}

// Every journal a damaged cache's replacement counts (the core ones and each feature's, as the
// features declare them) gets a pending row the service has already applied: the probe is
// killed while the service holds its reply. The cache is then damaged and reopened: the row is
// carried, the sentence counts it, and its retry reaches the service under its own key, so the
// service applies it once.
TEST(DamagedCacheKill, EveryFeaturesPendingRowIsCarriedAndSentOnce) {
    if (!testing::kTestHooks) GTEST_SKIP() << "kill points act only in test builds";
    const std::string id = testing::numbered_uuid(42);
    const auto creation = [](testing::WorkspaceClient& client) {
        return torvi_tasks::lifecycle::TaskCreate{"Crash", client.workspace.user_id(), "Survives it", std::nullopt};
    };
    struct Case {
        std::string_view table;
        std::function<std::unique_ptr<testing::WorkspaceClient>()> make;
        std::string route;
        std::function<std::vector<json>(testing::WorkspaceClient&)> ops;
        // Sends the carried row again; the service's key of it.
        std::function<std::string(testing::WorkspaceClient&)> retry;
    };
    const Case cases[] = {
        {"outbox",
         [] {
             auto client = std::make_unique<testing::WorkspaceClient>(one_task(), fast);
             EXPECT_EQ(client->snapshot(), "ok");
             return client;
         },
         "tasks/*/feedback",
         [&](testing::WorkspaceClient&) {
             return std::vector<json>{
                 {{"op", "add_feedback"}, {"task_id", kTask}, {"body", kBody}, {"operation_id", id}},
                 {{"op", "flush"}}};
         },
         [&](testing::WorkspaceClient& client) {
             auto flushed = client.runtime.block_on(client.coordinator().flush());
             EXPECT_TRUE(flushed.has_value());
             return id;
         }},
        {"task_creation",
         [] {
             auto client = std::make_unique<testing::WorkspaceClient>(
                 json{{"workspace", {{"task_planning_version", 1}}}});
             EXPECT_EQ(client->snapshot(), "ok");
             return client;
         },
         "tasks",
         [&](testing::WorkspaceClient& client) {
             return std::vector<json>{{{"op", "status"}, {"word", "online"}},
                                      {{"op", "create_task_from_request"},
                                       {"request", torvi::json::to_value(creation(client))}}};
         },
         [&](testing::WorkspaceClient& client) {
             std::string key = client.rows("SELECT request_id FROM task_creation");
             if (!key.empty()) key.pop_back();
             client.coordinator().status("online", std::nullopt);
             auto created =
                 client.runtime.block_on(client.coordinator().create_task_from_request(creation(client)));
             EXPECT_TRUE(created.has_value()) << created.error();
             return key;
         }},
        {"task_edit_operations", [] { return std::make_unique<testing::TaskEditClient>(); },
         "tasks/*/edit",
         [&](testing::WorkspaceClient& client) {
             auto& edits = static_cast<testing::TaskEditClient&>(client);
             return std::vector<json>{{{"op", "update_task"},
                                       {"task_id", edits.task_id},
                                       {"request", torvi::json::to_value(edits.edit("Survives"))},
                                       {"operation_id", id}}};
         },
         [&](testing::WorkspaceClient& client) {
             EXPECT_EQ(static_cast<testing::TaskEditClient&>(client).retry(id)["state"], "confirmed");
             return id;
         }},
        {"release_operations", [] { return std::make_unique<testing::ReleaseClient>(); },
         "releases/commands",
         [&](testing::WorkspaceClient&) {
             return std::vector<json>{{{"op", "mutate_release"},
                                       {"request", testing::ReleaseClient::import_plan("spring")},
                                       {"operation_id", id}}};
         },
         [&](testing::WorkspaceClient& client) {
             EXPECT_EQ(static_cast<testing::ReleaseClient&>(client).retry(id)["state"], "confirmed");
             return id;
         }},
        {"group_feedback_operations", [] { return std::make_unique<testing::GroupClient>(); },
         "groups/feedback",
         [&](testing::WorkspaceClient&) {
             const json request = {{"group_id", testing::kGroupId},
                                   {"plan_version", 1},
                                   {"binding_id", testing::kGroupBindingId},
                                   {"binding_generation", 2},
                                   {"body", "Survives"}};
             return std::vector<json>{
                 {{"op", "publish_group_feedback"}, {"operation_id", id}, {"request", request}}};
         },
         [&](testing::WorkspaceClient& client) {
             auto retried = client.runtime.block_on(client.coordinator().retry_group_feedback(id));
             EXPECT_TRUE(retried.has_value()) << retried.error();
             return id;
         }},
        {"review_operations", [] { return std::make_unique<testing::ReviewCommandClient>(); },
         "reviews/commands",
         [&](testing::WorkspaceClient&) {
             return std::vector<json>{{{"op", "mutate_review"},
                                       {"request", testing::ReviewCommandClient::request_review()},
                                       {"operation_id", id}}};
         },
         [&](testing::WorkspaceClient& client) {
             auto& reviews = static_cast<testing::ReviewCommandClient&>(client);
             EXPECT_EQ(reviews.mutate(testing::ReviewCommandClient::request_review(), id)["state"],
                       "confirmed");
             return id;
         }},
        {"task_imports", [] { return std::make_unique<testing::ImportClient>(); }, "tasks/import",
         [&](testing::WorkspaceClient&) {
             const auto request = testing::ImportClient::batch({testing::ImportClient::task("T-1", {"api"})});
             const imports::Bindings bindings = {testing::ImportClient::bind("api", 1)};
             return std::vector<json>{{{"op", "import_tasks"},
                                       {"request", torvi::json::to_value(request)},
                                       {"repository_bindings", torvi::json::to_value(bindings)}}};
         },
         [&](testing::WorkspaceClient& client) {
             auto& imported = static_cast<testing::ImportClient&>(client);
             const auto journal = imported.journal();
             if (journal.empty()) return std::string();
             const std::string key = journal[0]["import_id"].get<std::string>();
             EXPECT_EQ(imported.retry(key)["state"], "confirmed");
             return key;
         }},
        {"image_operations", [] { return std::make_unique<testing::ImageCommentClient>(); },
         "tasks/*/image-feedback",
         [&](testing::WorkspaceClient& client) {
             auto& images = static_cast<testing::ImageCommentClient&>(client);
             return std::vector<json>{{{"op", "publish_image_comment"},
                                       {"task_id", testing::ImageCommentClient::task_id},
                                       {"task_version", 3},
                                       {"body", "Survives"},
                                       {"stage_ids", {images.stage(1), images.stage(2)}},
                                       {"operation_id", id}}};
         },
         [&](testing::WorkspaceClient& client) {
             auto& images = static_cast<testing::ImageCommentClient&>(client);
             images.ready();
             EXPECT_EQ(images.retry(id)["state"], "confirmed");
             return id;
         }},
    };
    // Every counted journal has its case.
    std::set<std::string_view> counted;
    for (const CarriedTable& table : carried_tables())
        if (table.counted != CarriedTable::Counted::not_counted) counted.insert(table.name);
    std::set<std::string_view> covered;
    for (const Case& c : cases) covered.insert(c.table);
    EXPECT_EQ(covered, counted);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::unique_ptr<testing::WorkspaceClient> client = c.make();
        const std::vector<json> ops = c.ops(*client);
        client->close();
        const torvi::testing::Interruption stop = torvi::testing::Interruption::while_held("after");
        testing::hold_reply(client->workspace, "POST", c.route, stop);
        ASSERT_TRUE(torvi::testing::run_until_killed(client->service,
                                                     testing::probe_command(*client, ops), stop));
        const std::filesystem::path path = client->file.path();
        const std::uintmax_t page = index_page(path, "sqlite_autoindex_seen_1");
        ASSERT_NE(page, 0u);
        damage_page(path, page);
        const std::string damaged = torvi::testing::read_file(path);

        ASSERT_EQ(client->reopened(), "ok");
        const std::vector<std::filesystem::path> kept = testing::kept_damaged_caches(path.parent_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(torvi::testing::read_file(kept[0]), damaged);
        const bool comment = c.table == "outbox";
        EXPECT_EQ(client->coordinator().replaced_cache(),
                  sentences::cache_replaced_sentence(kept[0].string(), comment ? 1 : 0,
                                                     comment ? 0 : 1));
        ASSERT_EQ(client->snapshot(), "ok");
        const std::string key = c.retry(*client);
        EXPECT_EQ(client->workspace.effects(key), 1u) << key;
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
