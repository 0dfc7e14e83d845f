// The sync worker's way to "online" against the in-process fake workspace on loopback:
//   BM_RestartToOnline: an outage of 500 ms beginning at a random moment of the worker's
//     pause, timed from the moment the fake listens again to the first published "online",
//     with the real reconnect delay; counts the snapshots fetched per restart (goal 0).
//   BM_ColdStartToOnline: opening a refreshed cache, `start`, the first "online".
//   BM_BareHandshake: the baseline, the same exchanges with the platform layers alone.
// Goal: the slowest restart within the reconnect delay plus 1.5 times the cold start.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench/scratch_directory.h"
#include "torvi/platform/http_client.h"
#include "torvi/platform/runtime.h"
#include "torvi/platform/timer.h"
#include "torvi/platform/websocket_client.h"
#include "torvi/testing/fake_service.h"
#include "torvi/testing/fake_workspace.h"
#include "torvi_client/coordinator.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using torvi::platform::Task;

// The JSON library reads a braced list as an object when every element is a pair that starts with
// a string. The outer single pair therefore becomes an object with the key "workspace", and its
// six pairs become that object's fields.
const json kSeed = {{"workspace",
                     {{"task_lifecycle_version", 1},
                      {"task_planning_version", 1},
                      {"review_decision_version", 1},
                      {"group_connection_version", 1},
                      {"feedback_chronology_version", 1},
                      {"cursor", 10}}}};

// Member order matters: workspace is built on service, so service must be declared first.
// Destruction runs in reverse, so the runtime goes last, after the scratch directory, the
// workspace and the service.
struct Bench {
    torvi::platform::Runtime runtime{{.threads = 2, .blocking_threads = 1}};
    torvi::testing::FakeService service;
    torvi::testing::FakeWorkspace workspace{service, kSeed};
    torvi::bench::ScratchDirectory directory;

    torvi_client::Profile profile() const {
        return {service.origin(), workspace.workspace_id(), workspace.user_id(),
                workspace.device_id(), workspace.token()};
    }
    // Each call opens the same cache.sqlite, so a later coordinator starts from what an earlier
    // one stored. Callers stop their coordinator before another is opened.
    torvi_client::Coordinator open() {
        torvi_client::OpenOptions options;
        options.http.allow_plain_loopback = true;
        auto opened =
            torvi_client::Coordinator::open(directory.path() / "cache.sqlite", profile(), options);
        if (!opened) std::abort();
        return *opened;
    }
    // Returns once `start` has been called on the runtime, not once the worker is online; follow
    // it with wait_online. The coroutine takes the coordinator as a parameter, so its frame holds
    // a copy of its own.
    void start(const torvi_client::Coordinator& coordinator) {
        runtime.block_on([](torvi_client::Coordinator c) -> Task<void> {
            c.start();
            co_return;
        }(coordinator));
    }
    bool wait_online(const torvi_client::Coordinator& coordinator) {
        return runtime.block_on(
            [](torvi::platform::WatchReceiver<torvi_client::SharedView> views) -> Task<bool> {
                // Two results are nested here, the timeout's and inside it the wait's own; both
                // must hold for the answer to be true.
                auto seen = co_await torvi::platform::with_timeout(
                    30s, views.wait_for([](const torvi_client::SharedView& v) {
                        return v->connection == "online";
                    }));
                co_return seen && *seen;
            }(coordinator.subscribe()));
    }
    // Counts over the service's whole request log, which the benchmarks share, so only the
    // difference between two calls means anything.
    std::size_t snapshots() const {
        std::size_t count = 0;
        for (const auto& request : service.requests())
            if (request.target.ends_with("/snapshot")) ++count;
        return count;
    }
};

// Built at the first call and kept until the process exits; the fake's state and the cache carry
// over from one benchmark to the next.
Bench& bench() {
    static Bench shared;
    return shared;
}

// A refreshed cache: one snapshot taken through a first worker.
void refresh_once() {
    // The initialiser of a static runs once per process, however often the library calls a
    // benchmark function again to settle its iteration count.
    static bool done = [] {
        auto coordinator = bench().open();
        bench().start(coordinator);
        if (!bench().wait_online(coordinator)) std::abort();
        bench().runtime.block_on(coordinator.stop());
        return true;
    }();
    (void)done;
}

void BM_ColdStartToOnline(benchmark::State& state) {
    refresh_once();
    for (auto _ : state) {
        auto coordinator = bench().open();
        bench().start(coordinator);
        if (!bench().wait_online(coordinator)) state.SkipWithError("never online");
        // Stopping is kept out of the measured time, but must finish before the next iteration
        // opens the same cache.
        state.PauseTiming();
        bench().runtime.block_on(coordinator.stop());
        state.ResumeTiming();
    }
}

// One coordinator lives through all the iterations: each ends with the worker online, which is
// where the next one begins.
void BM_RestartToOnline(benchmark::State& state) {
    refresh_once();
    auto coordinator = bench().open();
    bench().start(coordinator);
    if (!bench().wait_online(coordinator)) state.SkipWithError("never online");
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> moment(0, 1999);
    double slowest = 0;
    std::size_t snapshots = 0;
    for (auto _ : state) {
        // The stream ends; the worker pauses for the reconnect delay.
        bench().workspace.stream_close();
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
        // Taken after the random pause, so that only snapshots requested from the outage onwards
        // are counted.
        const std::size_t before = bench().snapshots();
        bench().service.outage(500ms);
        // The reopening is calculated from the return of `outage`, not observed.
        const auto listening = Clock::now() + 500ms;
        // Sleeps 50 ms past the calculated reopening, which sets a floor: a worker online after 20
        // ms is still recorded as 50 ms or more.
        std::this_thread::sleep_for(550ms);
        if (!bench().wait_online(coordinator)) state.SkipWithError("never online again");
        const double seconds = std::chrono::duration<double>(Clock::now() - listening).count();
        state.SetIterationTime(seconds);
        // Kept by hand because the goal is set on the slowest restart, while the reported time is
        // an average.
        slowest = std::max(slowest, seconds);
        snapshots += bench().snapshots() - before;
    }
    bench().runtime.block_on(coordinator.stop());
    // An average: one snapshot in five restarts gives 0.2.
    state.counters["snapshots_per_restart"] =
        static_cast<double>(snapshots) / static_cast<double>(state.iterations());
    state.counters["slowest_ms"] = slowest * 1000;
}

void BM_BareHandshake(benchmark::State& state) {
    torvi::platform::HttpClientSettings http;
    http.allow_plain_loopback = true;
    auto client = torvi::platform::HttpClient::create(http).value();
    torvi::platform::WebSocketSettings settings;
    settings.allow_plain_loopback = true;
    const std::string origin = bench().service.origin();
    const std::string identity = origin + bench().workspace.path("identity");
    const std::string stream = "ws" + origin.substr(4) + "/v1/stream";
    const std::string token = bench().workspace.token();
    const std::string subscribe =
        json{{"after", bench().workspace.cursor()}, {"type", "subscribe"},
             {"workspace_id", bench().workspace.workspace_id()}}
            .dump();
    for (auto _ : state) {
        // The client can go in by reference because block_on returns only after the coroutine has
        // finished; the other arguments are copied into its frame.
        const bool ok = bench().runtime.block_on(
            [](const torvi::platform::HttpClient& c, std::string url, std::string ws,
               std::string bearer, torvi::platform::WebSocketSettings s,
               std::string first) -> Task<bool> {
                torvi::platform::HttpRequest request;
                request.url = url;
                request.headers = {{"Authorization", "Bearer " + bearer}};
                auto reply = co_await c.send(std::move(request));
                if (!reply || reply->status() != 200) co_return false;
                // The body is read up to 65536 bytes, and any outcome but complete fails the
                // handshake.
                auto body = co_await reply->read_body(1 << 16);
                if (body.outcome != torvi::platform::HttpBody::Outcome::complete) co_return false;
                std::vector<torvi::platform::HttpHeader> headers{{"Authorization", "Bearer " + bearer}};
                auto opened = co_await torvi::platform::WebSocketStream::connect(ws, headers, s);
                if (!opened) co_return false;
                if (!co_await opened->send_text(first)) co_return false;
                // Only the first item counts. The quotes are part of the searched text, so a
                // longer word such as "subscribed_at" does not match.
                auto item = co_await opened->next();
                co_return item.kind == torvi::platform::StreamItem::Kind::text &&
                          item.payload.find("\"subscribed\"") != std::string::npos;
            }(client, identity, stream, token, settings, subscribe));
        if (!ok) state.SkipWithError("the handshake failed");
    }
}

BENCHMARK(BM_BareHandshake)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartToOnline)->Unit(benchmark::kMillisecond);
// Manual time leaves the sleeps out of the result, but they still cost up to 1999 + 550 ms an
// iteration; the fixed five keep them under 13 seconds in all.
BENCHMARK(BM_RestartToOnline)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
