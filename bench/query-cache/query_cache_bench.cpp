// The cached answer of a task query (a members reply of 100 members, about 20 KB of text):
// the key encoded, the row selected, parsed and the result built under the cache lock, on a
// cache file with WAL and synchronous=FULL. Beside it, its floor: the same row read from the
// same file with one prepared statement reused across iterations, stepped and parsed with
// nlohmann::json::parse.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scratch.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/lifecycle/task_query_cache.h"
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

void BM_BareSqliteRead(benchmark::State& state) {
    CachedMembers cached;
    const fs::path file = cached.directory.path() / "cache.sqlite";
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(database, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT data FROM task_queries WHERE query=?1", -1, &select,
                           nullptr) != SQLITE_OK)
        std::abort();
    const std::string key = R"({"kind":"members"})";
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) std::abort();
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
        nlohmann::json parsed = nlohmann::json::parse(std::string_view(text, size));
        benchmark::DoNotOptimize(parsed);
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close(database);
}
BENCHMARK(BM_BareSqliteRead);

}  // namespace

BENCHMARK_MAIN();
