#pragma once
// The bare form of a control request, shared by the benchmarks that report against it: the
// same request and response frames exchanged over a new connection with a bare C server
// (bare_unix_server.c), no checks, no JSON, no runtime.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_directory.h"
#include "control_fixture.h"
#include "torvi/control/deadline_io.h"
#include "torvi/control/records.h"

namespace torvi::bench {

inline std::string frame_of(const std::string& body) {
    std::uint32_t length = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
    return out + body;
}

inline std::string reply_frame() {
    return frame_of(torvi_control::encode(torvi_control::Response::success(kRequest.payload)));
}

inline std::string request_frame(const std::string& capability) {
    return frame_of(*torvi_control::encode_bounded(torvi_control::Envelope{capability, kRequest}, 1 << 20));
}

// The bare C server answering every connection with the reply frame, in a scratch directory
// whose "control" directory holds an endpoint file naming it, both private as the client wants.
class BareServer {
  public:
    // Answers each request with `reply`, the echo of kRequest unless given.
    explicit BareServer(bool check_peer, const std::string& reply = reply_frame()) {
        fs::create_directory(data());
        fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
        const std::string reply_path = (scratch_.path() / "reply").string();
        std::ofstream(reply_path, std::ios::binary) << reply;
        std::vector<const char*> argv{TORVI_BARE_SERVER, socket_path_.c_str(), reply_path.c_str()};
        if (check_peer) argv.push_back("--check-peer");
        argv.push_back(nullptr);
        if (::posix_spawn(&child_, TORVI_BARE_SERVER, nullptr, nullptr,
                          const_cast<char**>(argv.data()), environ) != 0)
            throw std::runtime_error("spawn");
        for (int i = 0; i < 500 && !fs::exists(socket_path_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::chmod(socket_path_.c_str(), 0600);
        std::ofstream(endpoint(), std::ios::binary)
            << torvi_control::encode(torvi_control::Endpoint{socket_path_, std::string(64, 'a')});
        fs::permissions(endpoint(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }
    ~BareServer() {
        ::kill(child_, SIGTERM);
        ::waitpid(child_, nullptr, 0);
    }
    fs::path data() const { return scratch_.path() / "control"; }
    std::string endpoint() const { return (data() / "endpoint.json").string(); }
    const std::string& socket_path() const { return socket_path_; }
    std::string socket_directory() const { return scratch_.path().string(); }

  private:
    const torvi::bench::ScratchDirectory scratch_{"/tmp"};
    const std::string socket_path_ = (scratch_.path() / "bare.sock").string();
    pid_t child_ = 0;
};

// One exchange of whole frames over a new connection; false when it failed.
inline bool bare_exchange(const std::string& socket_path, const std::string& request,
                          std::string& received) {
    auto deadline = torvi_control::Clock::now() + std::chrono::seconds(5);
    auto connection = torvi_control::connect_deadline(socket_path, deadline);
    return connection &&
           torvi_control::write_deadline(connection->get(), std::as_bytes(std::span(request.data(), request.size())),
                          deadline) &&
           torvi_control::read_deadline(connection->get(),
                         std::as_writable_bytes(std::span(received.data(), received.size())),
                         deadline);
}

// One bare exchange of kRequest's frames per iteration, against a bare server answering `reply`.
inline void bare_round_trips(benchmark::State& state, const std::string& reply = reply_frame()) {
    BareServer server(false, reply);
    const std::string request = request_frame(std::string(64, 'a'));
    std::string received(reply.size(), '\0');
    for (auto _ : state) {
        if (!bare_exchange(server.socket_path(), request, received)) {
            state.SkipWithError("bare exchange failed");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
    set_peak_memory(state);
}

}  // namespace torvi::bench
