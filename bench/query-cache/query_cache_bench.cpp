// The cached answer of a task query (a members reply of 100 members, about 20 KB of text):
// the key encoded, the row selected, parsed and the result built under the cache lock, on a
// cache file with WAL and synchronous=FULL. Beside it, its floor: the same row read from the
// same file with one prepared statement reused across iterations, stepped and parsed with the
// cache's own reader (torvi::json::parse_nlohmann). The same pair for the offline answer of a release detail query, whose
// cached reply is also checked again against its query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench/scratch_directory.h"
#include "identifiers.h"
#include "torvi/json/parse.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/lifecycle/task_query_cache.h"
#include "torvi_client/releases/journal.h"
#include "torvi_client/sentences.h"

namespace {

using namespace torvi_client;
using torvi::bench::ScratchDirectory;
using torvi::bench::uuid;
namespace fs = std::filesystem;
using torvi_tasks::lifecycle::TaskQuery;

// 100 members of realistic size: about 20 KB of text.
nlohmann::json members_reply() {
    nlohmann::json members = nlohmann::json::array();
    for (int i = 0; i < 100; ++i)
        members.push_back({{"user_id", uuid(i + 1)},
                           {"display_name", "Member number " + std::to_string(i + 1)},
                           {"email", "member." + std::to_string(i + 1) + "@example.test"},
                           {"role", i == 0 ? "owner" : "member"},
                           {"active", true},
                           {"joined_at", "2026-01-01T00:00:00Z"}});
    return {{"members", std::move(members)}};
}

// A coordinator on a fresh cache file holding the members reply.
struct CachedMembers {
    CachedMembers() {
        Profile profile{"http://127.0.0.1:9", uuid(900001), uuid(900002), uuid(900003),
                        "bench-token-0123456789abcdef0123456789abcdef"};
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        auto opened = Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        coordinator.emplace(std::move(*opened));
        auto cache = coordinator->lock_cache();
        if (!lifecycle::store_reply(cache->database, R"({"kind":"members"})", members_reply()))
            std::abort();
    }
    ScratchDirectory directory;
    std::optional<Coordinator> coordinator;
};

void BM_TaskQueryCacheHit(benchmark::State& state) {
    CachedMembers cached;
    const TaskQuery query{TaskQuery::Members{}};
    for (auto _ : state) {
        auto answer = cached.coordinator->cached_task_query(query, sentences::service_unreachable);
        if (!answer || (*answer)["data"]["members"].size() != 100) std::abort();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_TaskQueryCacheHit);

// The floor of a cache hit: the row of `key` read from `file` with one prepared statement
// reused across iterations, stepped and parsed with the reader the cache uses.
void bare_read(benchmark::State& state, const fs::path& file, const char* select_sql,
               const std::string& key) {
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(database, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(database, select_sql, -1, &select, nullptr) != SQLITE_OK) std::abort();
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) std::abort();
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
        auto parsed = torvi::json::parse_nlohmann(std::string_view(text, size));
        if (!parsed) std::abort();
        benchmark::DoNotOptimize(parsed);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(database);
}

void BM_BareSqliteRead(benchmark::State& state) {
    CachedMembers cached;
    bare_read(state, cached.directory.path() / "cache.sqlite",
              "SELECT data FROM task_queries WHERE query=?1", R"({"kind":"members"})");
}
BENCHMARK(BM_BareSqliteRead);

// A release detail reply at the limits a reply may reach: 100 plan links with their 100 tasks
// and a first page of 25 comments; about 60 KB of text.
nlohmann::json detail_reply(const std::string& workspace_id, const std::string& release_id) {
    nlohmann::json links = nlohmann::json::array();
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) {
        links.push_back({{"task_id", uuid(1000 + i)},
                         {"task_version", 3},
                         {"disposition", i % 4 == 0 ? "deferred" : "planned"},
                         {"reason", "Planned in the spring review, item " + std::to_string(i)}});
        tasks.push_back({{"id", uuid(1000 + i)},
                         {"workspace_id", workspace_id},
                         {"version", 3},
                         {"title", "Task number " + std::to_string(i) + " of the release"},
                         {"status", "todo"}});
    }
    nlohmann::json comments = nlohmann::json::array();
    for (int i = 0; i < 25; ++i)
        comments.push_back({{"id", uuid(3000 + i)},
                            {"release_id", release_id},
                            {"plan_version", 2},
                            {"task_id", nullptr},
                            {"task_version", nullptr},
                            {"feedback_id", nullptr},
                            {"author_user_id", uuid(900002)},
                            {"body", "A comment of ordinary length about the plan, number " +
                                         std::to_string(i)},
                            {"created_at", "2026-01-01T00:00:00Z"},
                            {"sequence", 500 - i}});
    return {{"release",
             {{"id", release_id},
              {"workspace_id", workspace_id},
              {"name", "Spring release"},
              {"purpose", "Ship the spring work"},
              {"creator_user_id", uuid(900002)},
              {"plan_version", 2},
              {"created_sequence", 7},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-02T00:00:00Z"},
              {"import_source", {{"namespace", "roadmap"}, {"key", "spring"}}},
              {"task_count", 100},
              {"progress", nullptr}}},
            {"plan",
             {{"version", 2},
              {"name", "Spring release"},
              {"purpose", "Ship the spring work"},
              {"links", std::move(links)}}},
            {"tasks", std::move(tasks)},
            {"comments", std::move(comments)},
            {"watermark", 600},
            {"next_comments_before", 476}};
}

torvi_tasks::releases::ReleaseQuery detail_query() {
    return {torvi_tasks::releases::ReleaseQuery::Detail{uuid(2000), 2}};
}

// A coordinator on a fresh cache file holding the detail reply.
struct CachedDetail {
    CachedDetail() {
        Profile profile{"http://127.0.0.1:9", uuid(900001), uuid(900002), uuid(900003),
                        "bench-token-0123456789abcdef0123456789abcdef"};
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        auto opened = Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        coordinator.emplace(std::move(*opened));
        auto cache = coordinator->lock_cache();
        if (!releases::cache_query(cache->database, detail_query(),
                                   detail_reply(uuid(900001), uuid(2000)), 1))
            std::abort();
    }
    ScratchDirectory directory;
    std::optional<Coordinator> coordinator;
};

void BM_ReleaseQueryCacheHit(benchmark::State& state) {
    CachedDetail cached;
    const auto query = detail_query();
    for (auto _ : state) {
        auto answer =
            cached.coordinator->cached_release_query(query, sentences::service_unreachable);
        if (!answer || (*answer)["data"]["tasks"].size() != 100) std::abort();
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ReleaseQueryCacheHit);

void BM_BareSqliteReadDetail(benchmark::State& state) {
    CachedDetail cached;
    bare_read(state, cached.directory.path() / "cache.sqlite",
              "SELECT data FROM release_queries WHERE query=?1",
              torvi::json::to_text(detail_query()));
}
BENCHMARK(BM_BareSqliteReadDetail);

}  // namespace

BENCHMARK_MAIN();
