// One review command carried to its confirmation against the in-process fake on loopback
// (plain HTTP), with a cache file in WAL mode and synchronous=FULL:
//   BM_RegisterRepositoryCommand: a new registration through `mutate_review`: the row
//     recorded, the identity check, the post, the receipt and revision saved, the
//     repositories read back, the confirmation and its cached read-back committed.
//   BM_ReviewCommandFloor: the baseline, the same three exchanges (GET identity, POST
//     reviews/commands, POST reviews/query) sent bare through the same kind of client to the
//     same model, and three one-row commits with WAL and synchronous=FULL in the same
//     directory.
// Each iteration starts from a workspace without registered repositories (reset while the
// timing is paused), so that every one registers the first and reads back a list of one.
// Goal: within 1.5 times the floor (one reused connection, one commit per journal step).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bench/scratch_directory.h"
#include "torvi/json/record.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"
#include "torvi_client/inner.h"
#include "torvi_tasks/reviews/review_mutation.h"

namespace {

using torvi::platform::Task;
using torvi_tasks::reviews::ReviewMutation;

struct Bench {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace{service};
    torvi::bench::ScratchDirectory directory;
    std::optional<torvi_client::Coordinator> coordinator;
    sqlite3* floor_database = nullptr;
    int next = 0;

    Bench() {
        torvi_client::OpenOptions options;
        options.http.allow_plain_loopback = true;
        torvi_client::Profile profile{service.origin(), workspace.workspace_id(),
                                      workspace.user_id(), workspace.device_id(),
                                      workspace.token()};
        auto opened =
            torvi_client::Coordinator::open(directory.path() / "cache.sqlite", profile, options);
        if (!opened) std::abort();
        coordinator.emplace(std::move(*opened));
        const std::string floor = (directory.path() / "floor.sqlite").string();
        if (sqlite3_open(floor.c_str(), &floor_database) != SQLITE_OK ||
            sqlite3_exec(floor_database,
                         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE rows "
                         "(id INTEGER PRIMARY KEY, value TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
    }
    ~Bench() {
        sqlite3_close(floor_database);
        coordinator.reset();
    }

    // The registrations of earlier iterations gone from the workspace.
    void forget_repositories(benchmark::State& state) {
        state.PauseTiming();
        workspace.seed_reviews(nlohmann::json::object());
        state.ResumeTiming();
    }

    ReviewMutation registration() {
        ++next;
        return ReviewMutation{ReviewMutation::RegisterRepository{
            "github.com/acme/repository-" + std::to_string(next), "Repository " + std::to_string(next)}};
    }
};

Bench& bench() {
    static Bench shared;
    return shared;
}

Task<bool> exchange(torvi_client::Coordinator coordinator, std::string method, std::string path,
                    std::string body, std::optional<std::string> key) {
    torvi_client::Inner& inner = coordinator.inner();
    torvi::platform::HttpRequest request;
    request.method = std::move(method);
    request.url = coordinator.url(path);
    request.headers = {{"Authorization", "Bearer " + inner.profile.token},
                       {"Content-Type", "application/json"}};
    if (key) request.headers.push_back({"Idempotency-Key", std::move(*key)});
    request.body = std::move(body);
    auto reply = co_await inner.http_client.send(std::move(request));
    if (!reply || reply->status() / 100 != 2) co_return false;
    auto read = co_await reply->read_body(614'400);
    co_return read.outcome == torvi::platform::HttpBody::Outcome::complete;
}

Task<bool> floor_once(torvi_client::Coordinator coordinator, ReviewMutation request, int n) {
    const std::string key = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
    co_return co_await exchange(coordinator, "GET", "identity", "", std::nullopt) &&
        co_await exchange(coordinator, "POST", "reviews/commands", torvi::json::to_text(request),
                          key) &&
        co_await exchange(coordinator, "POST", "reviews/query", R"({"kind":"repositories"})",
                          std::nullopt);
}

void BM_RegisterRepositoryCommand(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        b.forget_repositories(state);
        auto done = b.runtime.block_on(b.coordinator->mutate_review(b.registration()));
        if (!done) {
            state.SkipWithError(done.error().sentence().c_str());
            break;
        }
        if ((*done)["state"] != "confirmed") {
            state.SkipWithError("not confirmed");
            break;
        }
    }
}

void BM_ReviewCommandFloor(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        b.forget_repositories(state);
        if (!b.runtime.block_on(floor_once(*b.coordinator, b.registration(), b.next)))
            state.SkipWithError("an exchange failed");
        for (int commit = 0; commit < 3; ++commit)
            if (sqlite3_exec(b.floor_database, "INSERT INTO rows(value) VALUES('row')", nullptr,
                             nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("a commit failed");
    }
}

BENCHMARK(BM_RegisterRepositoryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReviewCommandFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
