// The "status" operation through the running desktop's control handler (validation, the
// operation's own task and the status report over a disconnected state), next to the echo
// request round trip of the channel's benchmark, in the same run. Goal: within 1.2x of it. The
// echo is itself Torvi's own client and server: beside it the bare exchange of the channel's
// benchmark (BM_BareUnixExchange, bare sockets and a C server), and the same with the status's
// own result as the reply (BM_BareStatusSizedExchange), so that each row reads against the bare
// exchange too.
// Beside them, the floor of a status request on this channel: the echo server answering the
// status request with the status's own result (the same bytes each way, parsed and written
// the same, none of the handler's work), and the handler alone, called in the process without
// a connection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bare_exchange.h"
#include "control_fixture.h"
#include "torvi/control/client.h"
#include "torvi/control/server.h"
#include "torvi/platform/runtime.h"
#include "torvi/shell/app.h"
#include "torvi/shell/control.h"
#include "torvi/shell/desktop_state.h"

namespace {

namespace fs = std::filesystem;

// A desktop without a window: events and pickers go nowhere.
class Windowless final : public torvi::shell::App {
  public:
    using App::App;
    void emit(std::string_view, std::string) override {}
    torvi::platform::OneShotReceiver<torvi::platform::PickerAnswer> choose(
        torvi::platform::PickerRequest) override {
        return torvi::platform::make_oneshot<torvi::platform::PickerAnswer>().second;
    }
    void present() override {}
    void exit(int) override {}
};

void BM_EchoRequest(benchmark::State& state) {
    torvi::bench::control_round_trips(state);
}
BENCHMARK(BM_EchoRequest)->UseRealTime();

const torvi_control::Request kStatus{"status", torvi_control::JsonValue::object()};

// The desktop's control handler over a disconnected state in a private data directory.
struct Desktop {
    torvi::bench::ScratchDirectory scratch{"/tmp"};
    torvi::platform::Runtime runtime;
    std::shared_ptr<Windowless> app = std::make_shared<Windowless>(
        runtime, std::make_shared<torvi::shell::invitation_links::InvitationInbox>());
    torvi_control::Handler handler;

    Desktop() {
        app->set_state(std::make_shared<torvi::shell::DesktopState>(scratch.path()));
        handler = torvi::shell::control::handler(app);
    }
};

void BM_StatusRequest(benchmark::State& state) {
    Desktop desktop;
    const std::string endpoint = (desktop.scratch.path() / "control/endpoint.json").string();
    {
        auto server = desktop.runtime.block_on(torvi_control::Server::bind(endpoint));
        if (!server) throw std::runtime_error(server.error().sentence);
        torvi::platform::TaskHandle task = desktop.runtime.spawn(
            torvi_control::Server::run(std::move(*server), desktop.handler));
        torvi::bench::request_round_trips(state, endpoint, kStatus);
        torvi::bench::set_peak_memory(state);
        task.cancel();
        task.join_blocking();
    }
}
BENCHMARK(BM_StatusRequest)->UseRealTime();

// The status request answered by the echo fixture's server with the result the handler gives.
void BM_StatusSizedEcho(benchmark::State& state) {
    torvi_control::JsonValue result;
    {
        Desktop desktop;
        auto answer = desktop.runtime.block_on(desktop.handler(kStatus));
        if (!answer.ok || !answer.result) throw std::runtime_error("status failed");
        result = std::move(*answer.result);
    }
    torvi::bench::ControlFixture fixture(
        [result](torvi_control::Request) -> torvi::platform::Task<torvi_control::Response> {
            co_return torvi_control::Response::success(result);
        });
    torvi::bench::request_round_trips(state, fixture.endpoint, kStatus);
    state.counters["result_bytes"] = static_cast<double>(result.dump().size());
}
BENCHMARK(BM_StatusSizedEcho)->UseRealTime();

void BM_BareUnixExchange(benchmark::State& state) {
    torvi::bench::bare_round_trips(state);
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime();

// The bare exchange answered with the status's own result, in its frame.
void BM_BareStatusSizedExchange(benchmark::State& state) {
    Desktop desktop;
    auto answer = desktop.runtime.block_on(desktop.handler(kStatus));
    if (!answer.ok || !answer.result) return state.SkipWithError("status failed");
    torvi::bench::bare_round_trips(
        state, torvi::bench::frame_of(torvi_control::encode(torvi_control::Response::success(*answer.result))));
}
BENCHMARK(BM_BareStatusSizedExchange)->UseRealTime();

// The handler alone: what the server's task runs between the request's parse and the
// response's text.
void BM_StatusHandlerAlone(benchmark::State& state) {
    Desktop desktop;
    for (auto _ : state) {
        auto answer = desktop.runtime.block_on(desktop.handler(kStatus));
        if (!answer.ok) {
            state.SkipWithError("status failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_StatusHandlerAlone)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
