#pragma once
// The control request round trip of bench/control, shared with the benchmarks
// that measure against it: a running control server that echoes, in a private
// data directory, and the blocking client making one request per iteration.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/scratch_directory.h"
#include "torvi/control/client.h"
#include "torvi/control/server.h"
#include "torvi/platform/runtime.h"

namespace torvi::bench {

namespace fs = std::filesystem;

inline const torvi_control::Request kRequest{
    "list_tasks", torvi_control::JsonValue{{"profile",
                                            {{"server_url", "https://example.test"},
                                             {"workspace_id", "w"},
                                             {"user_id", "u"},
                                             {"device_id", "d"}}},
                                           {"limit", 50}}};

inline void set_peak_memory(benchmark::State& state) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}

// The echo server's handler: the request's payload back as the result.
inline torvi::platform::Task<torvi_control::Response> echo(torvi_control::Request request) {
    co_return torvi_control::Response::success(request.payload);
}

// A private data directory with a running control server, echoing unless given a handler.
struct ControlFixture {
    ScratchDirectory root{"/tmp"};
    std::string endpoint;
    torvi::platform::Runtime runtime;
    torvi::platform::TaskHandle task;

    explicit ControlFixture(torvi_control::Handler handler = echo) {
        endpoint = (root.path() / "control/endpoint.json").string();
        auto server = runtime.block_on(torvi_control::Server::bind(endpoint));
        if (!server) throw std::runtime_error(server.error().sentence);
        task = runtime.spawn(torvi_control::Server::run(std::move(*server), std::move(handler)));
    }
    ~ControlFixture() {
        task.cancel();
        task.join_blocking();
    }
};

// One request (kRequest unless given) through the real client per iteration to the server
// behind `endpoint`, a new connection each time.
inline void request_round_trips(benchmark::State& state, const std::string& endpoint,
                                const torvi_control::Request& request = kRequest) {
    for (auto _ : state) {
        auto response = torvi_control::request(endpoint, request);
        if (!response || !response->ok) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

// One control request round trip per iteration through the real client and server.
inline void control_round_trips(benchmark::State& state) {
    ControlFixture fixture;
    request_round_trips(state, fixture.endpoint);
    set_peak_memory(state);
}

}  // namespace torvi::bench
