// One control request round trip through the real server and client, next to
// the same bytes exchanged with a bare Unix-socket server written in C. Both
// make one connection per request, as the "agent" command does.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "control_fixture.h"
#include "torvi/control/deadline_io.h"

namespace {

using namespace torvi_control;
using torvi::bench::kRequest;
using torvi::bench::set_peak_memory;

void BM_ControlRequest(benchmark::State& state) {
    torvi::bench::control_round_trips(state);
}
BENCHMARK(BM_ControlRequest)->UseRealTime();
namespace fs = std::filesystem;

std::string frame_of(const std::string& body) {
    std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
    return out + body;
}

// The baseline: the same request frame and response frame, bare sockets.
void BM_BareUnixExchange(benchmark::State& state) {
    const torvi::bench::ScratchDirectory scratch("/tmp");
    const fs::path& root = scratch.path();
    std::string socket_path = (root / "bare.sock").string();
    std::string reply_path = (root / "reply").string();
    std::string request_frame =
        frame_of(*encode_bounded(Envelope{std::string(64, 'a'), kRequest}, 1 << 20));
    std::string reply_frame = frame_of(encode(Response::success(kRequest.payload)));
    std::ofstream(reply_path, std::ios::binary) << reply_frame;

    pid_t child = 0;
    const char* argv[] = {TORVI_BARE_SERVER, socket_path.c_str(), reply_path.c_str(), nullptr};
    if (::posix_spawn(&child, TORVI_BARE_SERVER, nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0)
        return state.SkipWithError("spawn");
    for (int i = 0; i < 500 && !fs::exists(socket_path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));

    std::string received(reply_frame.size(), '\0');
    for (auto _ : state) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        auto connection = connect_deadline(socket_path, deadline);
        if (!connection ||
            !write_deadline(connection->get(),
                            std::as_bytes(std::span(request_frame.data(), request_frame.size())),
                            deadline) ||
            !read_deadline(connection->get(),
                           std::as_writable_bytes(std::span(received.data(), received.size())),
                           deadline)) {
            state.SkipWithError("bare exchange failed");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
    set_peak_memory(state);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
