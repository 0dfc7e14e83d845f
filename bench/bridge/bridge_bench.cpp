// "get_connection_status" through the bridge client to a started engine, a
// new connection each time as the bridge modes make, next to the control
// request round trip measured as bench/control does. The quick operation is
// meant to cost at most 1.5 times the control round trip, which is itself Torvi's
// own client and server: beside both, the bare exchange of bench/control
// (BM_BareUnixExchange: bare sockets and a C server).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bare_exchange.h"
#include "control_fixture.h"
#include "torvi/testing/connector_records.h"
#include "torvi/testing/fake_workspace_client.h"
#include "torvi/testing/view_builder.h"
#include "torvi_bridge/transport/request.h"
#include "torvi_connectors/engine.h"
#include "torvi_connectors/inner.h"
#include "torvi_connectors/store.h"
#include "torvi_connectors/text.h"

namespace {

namespace fs = std::filesystem;

torvi::platform::Task<torvi_connectors::ConnectorResult<void>> start_in_task(
    torvi_connectors::Engine engine) {
    co_return engine.start();
}

// A started engine holding one connection, and its credential file, in `root`.
struct BridgeFixture {
    fs::path root;
    fs::path credential;
    torvi::platform::Runtime runtime;
    std::optional<torvi_connectors::Engine> engine;

    explicit BridgeFixture(fs::path directory) : root(std::move(directory)) {
        auto client = std::make_shared<torvi::testing::FakeWorkspaceClient>(
            torvi::testing::ViewBuilder().build());
        auto opened = torvi_connectors::Engine::open(root / "connectors", client);
        if (!opened) throw std::runtime_error(opened.error().sentence());
        engine.emplace(std::move(*opened));
        auto record = torvi::testing::task_record("c0ffee00-0000-4000-8000-000000000001", "task",
                                                  torvi_connectors::now());
        {
            auto store = engine->inner().store.lock();
            store->records.push_back(record);
            if (!torvi_connectors::save_all(*store)) throw std::runtime_error("save");
        }
        if (!engine->write_credential(record)) throw std::runtime_error("credential");
        credential = torvi_connectors::Engine::credential_path(root / "connectors", record.view.id);
        if (!runtime.block_on(start_in_task(*engine))) throw std::runtime_error("start");
    }
    ~BridgeFixture() {
        if (engine) runtime.block_on(engine->stop());
    }
};

void BM_BridgeStatus(benchmark::State& state) {
    const torvi::bench::ScratchDirectory scratch("/tmp");
    BridgeFixture fixture(scratch.path());
    for (auto _ : state) {
        auto result = torvi_bridge::transport::request(
            fixture.credential.string(), "get_connection_status", nlohmann::json::object(),
            torvi_bridge::transport::Clock::now() + std::chrono::milliseconds(250));
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    torvi::bench::set_peak_memory(state);
}
BENCHMARK(BM_BridgeStatus)->UseRealTime();

void BM_ControlRequest(benchmark::State& state) {
    torvi::bench::control_round_trips(state);
}
BENCHMARK(BM_ControlRequest)->UseRealTime();

void BM_BareUnixExchange(benchmark::State& state) {
    torvi::bench::bare_round_trips(state);
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
