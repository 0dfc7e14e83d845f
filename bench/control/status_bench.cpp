// The "status" operation through the running desktop's control handler (validation, the
// operation's own task and the status report over a disconnected state), next to the echo
// request round trip of the channel's benchmark, in the same run. Goal: within 1.2x of it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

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

void BM_StatusRequest(benchmark::State& state) {
    const torvi::bench::ScratchDirectory scratch("/tmp");
    const fs::path& root = scratch.path();
    const std::string endpoint = (root / "control/endpoint.json").string();
    {
        torvi::platform::Runtime runtime;
        auto app = std::make_shared<Windowless>(
            runtime, std::make_shared<torvi::shell::invitation_links::InvitationInbox>());
        app->set_state(std::make_shared<torvi::shell::DesktopState>(root));
        auto server = runtime.block_on(torvi_control::Server::bind(endpoint));
        if (!server) throw std::runtime_error(server.error());
        torvi::platform::TaskHandle task = runtime.spawn(
            torvi_control::Server::run(std::move(*server), torvi::shell::control::handler(app)));
        const torvi_control::Request request{"status", torvi_control::JsonValue::object()};
        for (auto _ : state) {
            auto response = torvi_control::request(endpoint, request);
            if (!response || !response->ok) {
                state.SkipWithError("status failed");
                break;
            }
            benchmark::DoNotOptimize(response);
        }
        torvi::bench::set_peak_memory(state);
        task.cancel();
        task.join_blocking();
    }
}
BENCHMARK(BM_StatusRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
