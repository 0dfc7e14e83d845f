// The offline answer of a review query (the key encoded, the row selected, parsed and the
// result built under the cache lock) for a cached "requests" page of 25 request views (about
// 60 KB) and a cached "checkpoint" reply with a 64-file snapshot (about 500 KB), on a cache
// file with WAL and synchronous=FULL. Beside each, its floor: the same row read from the same
// file with one prepared statement reused across iterations, stepped and parsed with
// nlohmann::json::parse, the reader the review cache uses.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/scratch_directory.h"
#include "identifiers.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/reviews/json.h"
#include "torvi_client/reviews/query_cache.h"

namespace {

using namespace torvi_client;
using torvi::bench::ScratchDirectory;
using torvi::bench::uuid;
namespace fs = std::filesystem;
using nlohmann::json;
using torvi_tasks::reviews::ReviewQuery;

// The request views, the checkpoint reply and page_query share this id, so a cached reply names
// the same task as the query it is stored under.
const std::string kTask = uuid(7);

// One request view of realistic size: two scoped repositories, two reviewers.
json request_view(int n) {
    json scope = json::array();
    json heads = json::array();
    for (int r = 0; r < 2; ++r) {
        // Ids step by 3 per view while r adds 0 or 1, so no two views share a checkpoint: view 0
        // gets 2000 and 2001, view 1 gets 2003 and 2004.
        scope.push_back({{"disposition", "checkpoint"},
                         {"repository_id", uuid(1000 + r)},
                         {"repository_key", "github.com/acme/repository-" + std::to_string(r)},
                         {"checkpoint_id", uuid(2000 + n * 3 + r)},
                         {"base_revision", std::string(40, 'a')},
                         {"head_revision", std::string(40, 'b')},
                         {"content_hash", std::string(64, 'c')}});
        // The id formulas must stay equal to those in the scope entry above, so that each expected
        // head names a checkpoint in the scope.
        heads.push_back({{"repository_id", uuid(1000 + r)}, {"checkpoint_id", uuid(2000 + n * 3 + r)}});
    }
    json decisions = json::array();
    for (int d = 0; d < 2; ++d)
        decisions.push_back({{"id", uuid(3000 + n * 5 + d)},
                             {"actor_user_id", uuid(4000 + d)},
                             {"decision", "approve"},
                             {"created_sequence", 500 + n * 5 + d},
                             {"created_at", "2026-03-02T10:00:00Z"}});
    // Sequences fall as n grows, from 100 for view 0 to 76 for view 24, so the page runs newest
    // first. The nested lists are moved in, which leaves scope and heads unusable afterwards.
    json request = {{"id", uuid(100 + n)},
                    {"workspace_id", uuid(900001)},
                    {"task_id", kTask},
                    {"task_version", 3},
                    {"task_snapshot",
                     {{"id", kTask},
                      {"workspace_id", uuid(900001)},
                      {"version", 3},
                      {"title", "Rename the parser and its callers across the repositories"},
                      {"repository_keys", {"github.com/acme/repository-0", "github.com/acme/repository-1",
                                           "github.com/acme/repository-2"}}}},
                    {"declared_repository_keys", {"github.com/acme/repository-0", "github.com/acme/repository-1",
                                                  "github.com/acme/repository-2"}},
                    {"repository_scope", std::move(scope)},
                    {"unresolved_repository_keys", json::array()},
                    {"expected_heads", std::move(heads)},
                    {"coverage_hash", std::string(64, 'd')},
                    {"actor_user_id", uuid(4000)},
                    {"actor_device_id", uuid(5000)},
                    {"actor_role", "member"},
                    {"credential_class", "user_device"},
                    {"created_sequence", 100 - n},
                    {"created_at", "2026-03-02T09:15:00Z"}};
    // The approve count of 2 repeats the length of the decisions list built above; change both
    // together.
    return {{"request", std::move(request)},
            {"coverage",
             {{"state", "current"},
              {"task_version_changed", false},
              {"declared_repository_scope_changed", false},
              {"affected_repository_ids", json::array()}}},
            {"outcome", "approved_for_scope"},
            {"effective_decisions", std::move(decisions)},
            {"effective_decision_counts", {{"approve", 2}, {"changes_requested", 0}}}};
}

// The paging fields follow from the views: watermark 100 is the first view's sequence and
// next_before 76 is the last one's (100 - 24). Another page size needs another next_before.
json requests_page() {
    json items = json::array();
    for (int i = 0; i < 25; ++i) items.push_back(request_view(i));
    return {{"items", std::move(items)}, {"watermark", 100}, {"next_before", 76}};
}

// 64 files of one hunk of 60 lines each.
json checkpoint_reply() {
    json files = json::array();
    for (int f = 0; f < 64; ++f) {
        json lines = json::array();
        // Every third line is added, starting with l = 0, which gives 20 added and 40 context
        // lines. The file's additions (20) and the hunk's old_lines (40) and new_lines (60) are
        // written by hand to agree with this.
        for (int l = 0; l < 60; ++l)
            lines.push_back({{"kind", l % 3 == 0 ? "added" : "context"},
                             {"old_line", l + 1},
                             {"new_line", l + 1},
                             {"text", "    let value_" + std::to_string(l) +
                                          " = compute(input, options).unwrap_or_default();"}});
        // The extra braces around the hunk make "hunks" an array holding one object, not the
        // object itself.
        files.push_back({{"path", "src/module_" + std::to_string(f) + "/file.rs"},
                         {"old_path", nullptr},
                         {"status", "modified"},
                         {"old_mode", "100644"},
                         {"new_mode", "100644"},
                         {"old_oid", std::string(40, 'e')},
                         {"new_oid", std::string(40, 'f')},
                         {"binary", false},
                         {"additions", 20},
                         {"deletions", 0},
                         {"hunks", {{{"old_start", 1}, {"old_lines", 40}, {"new_start", 1}, {"new_lines", 60},
                                     {"header", "@@ -1,40 +1,60 @@"}, {"lines", std::move(lines)}}}}});
    }
    // The totals sum the file entries: 64 files of 20 additions give 1280. The id is the one
    // checkpoint_query asks for.
    json checkpoint = {{"id", uuid(6000)}, {"workspace_id", uuid(900001)}, {"task_id", kTask},
                       {"repository_id", uuid(1000)}, {"repository_key", "github.com/acme/repository-0"},
                       {"repository_name", "Repository 0"}, {"base_revision", std::string(40, 'a')},
                       {"head_revision", std::string(40, 'b')}, {"previous_id", nullptr},
                       {"content_hash", std::string(64, 'c')}, {"created_sequence", 9},
                       {"created_at", "2026-03-02T12:00:00Z"}, {"publisher_user_id", uuid(4000)},
                       {"publisher_device_id", uuid(5000)}, {"file_count", 64}, {"additions", 1280},
                       {"deletions", 0}};
    json snapshot = {{"schema_version", 1},
                     {"task", {{"base_revision", std::string(40, 'a')},
                               {"head_revision", std::string(40, 'b')},
                               {"files", std::move(files)}}},
                     {"previous", nullptr}};
    return {{"checkpoint", std::move(checkpoint)}, {"snapshot", std::move(snapshot)}};
}

// A coordinator on a fresh cache file holding the reply of one query.
struct CachedReview {
    // Aborts when the cache can't be opened or filled, since the loops would otherwise have no row
    // to read. The body must use the member query, as the parameter has been moved from.
    CachedReview(ReviewQuery cached_query, const json& reply) : query(std::move(cached_query)) {
        Profile profile{"http://127.0.0.1:9", uuid(900001), uuid(900002), uuid(900003),
                        "bench-token-0123456789abcdef0123456789abcdef"};
        OpenOptions options;
        options.http.allow_plain_loopback = true;
        auto opened = Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        // The optional stays empty until the open has succeeded, which is why the coordinator is
        // set here and not in the initializer list.
        coordinator.emplace(std::move(*opened));
        // Held only to the end of the constructor. cached_review_query works under the same lock,
        // so keeping this one in a member would block the measured call.
        auto cache = coordinator->lock_cache();
        if (!reviews::cache_query(cache->database, query, reply, 1)) std::abort();
        // Size of the reply's encoded text, not of the cache file.
        bytes = reviews::encode(reply)->size();
    }
    // Declared before the coordinator and therefore destroyed after it, so the cache file is
    // closed before its directory is removed.
    ScratchDirectory directory;
    std::optional<Coordinator> coordinator;
    ReviewQuery query;
    std::size_t bytes = 0;
};

ReviewQuery page_query() { return ReviewQuery{ReviewQuery::Requests{kTask, std::nullopt, std::nullopt}}; }
ReviewQuery checkpoint_query() { return ReviewQuery{ReviewQuery::Checkpoint{uuid(6000)}}; }

// Times the whole call on the coordinator, with the query encoded anew in each iteration. A miss
// aborts, so it can't pass for a very fast hit.
void cache_hit(benchmark::State& state, CachedReview& cached) {
    for (auto _ : state) {
        auto answer = cached.coordinator->cached_review_query(cached.query);
        if (!answer || !(*answer)["data"].is_object()) std::abort();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["reply_bytes"] = static_cast<double>(cached.bytes);
}

// Opens its own connection to the file while the coordinator still has it open; WAL lets both
// coexist. Opening, preparing and encoding the key happen before the loop and stay out of the
// timing.
void bare_read(benchmark::State& state, CachedReview& cached) {
    const fs::path file = cached.directory.path() / "cache.sqlite";
    sqlite3* database = nullptr;
    // Without SQLITE_OPEN_CREATE, a wrong path fails here instead of producing an empty database.
    // The synchronous setting belongs to a connection, so this one has to set it for itself.
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(database, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        std::abort();
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT data FROM review_queries WHERE query=?1", -1, &select,
                           nullptr) != SQLITE_OK)
        std::abort();
    // Must match the text stored in the query column byte for byte; otherwise the first step finds
    // no row and the run aborts.
    const std::string key = *reviews::encode(cached.query);
    for (auto _ : state) {
        // SQLITE_TRANSIENT has SQLite copy the key on every bind, a small cost that counts towards
        // the floor.
        sqlite3_bind_text(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(select) != SQLITE_ROW) std::abort();
        // The pointer belongs to the statement and is valid only until the next step or reset, so
        // the parse has to finish before the reset below.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
        // The final false turns exceptions off: malformed text yields a discarded value, which the
        // next line checks.
        nlohmann::json parsed = nlohmann::json::parse(std::string_view(text, size), nullptr, false);
        if (parsed.is_discarded()) std::abort();
        benchmark::DoNotOptimize(parsed);
        // Needed before the next bind, which SQLite refuses on a statement that is still stepping.
        // It also ends this iteration's read.
        sqlite3_reset(select);
    }
    // Finalized first, because sqlite3_close refuses to close a connection that still has
    // statements.
    sqlite3_finalize(select);
    sqlite3_close(database);
    state.counters["reply_bytes"] = static_cast<double>(cached.bytes);
}

// The fixture is built before the timed loop. The library may call this function several times
// while it settles the iteration count, and each call gets a fresh directory and cache.
void BM_ReviewQueryCacheHitPage(benchmark::State& state) {
    CachedReview cached(page_query(), requests_page());
    cache_hit(state, cached);
}
BENCHMARK(BM_ReviewQueryCacheHitPage);

// Builds the same query and reply as the cache hit above, so the difference between the two rows
// is the cost of the client's own work.
void BM_BareSqliteReadReviewPage(benchmark::State& state) {
    CachedReview cached(page_query(), requests_page());
    bare_read(state, cached);
}
BENCHMARK(BM_BareSqliteReadReviewPage);

void BM_ReviewQueryCacheHitCheckpoint(benchmark::State& state) {
    CachedReview cached(checkpoint_query(), checkpoint_reply());
    cache_hit(state, cached);
}
BENCHMARK(BM_ReviewQueryCacheHitCheckpoint);

// Pairs with the checkpoint hit in the same way; with the larger reply, reading and parsing the
// text weigh more.
void BM_BareSqliteReadReviewCheckpoint(benchmark::State& state) {
    CachedReview cached(checkpoint_query(), checkpoint_reply());
    bare_read(state, cached);
}
BENCHMARK(BM_BareSqliteReadReviewCheckpoint);

}  // namespace
