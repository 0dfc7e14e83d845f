// One control request round trip through the real server and client, next to
// the same bytes exchanged with a bare Unix-socket server written in C. Both
// make one connection per request, as the "agent" command does. Beside them:
// each side of the request against the other's bare form, and the floor the
// checks of both sides impose (their system calls, without JSON or a runtime).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

#include "bare_exchange.h"
#include "control_fixture.h"
#include "torvi/control/deadline_io.h"

namespace {

using namespace torvi_control;
using torvi::bench::bare_exchange;
using torvi::bench::BareServer;
using torvi::bench::kRequest;
using torvi::bench::reply_frame;
using torvi::bench::request_frame;
using torvi::bench::set_peak_memory;
namespace fs = std::filesystem;

void BM_ControlRequest(benchmark::State& state) {
    torvi::bench::control_round_trips(state);
}
BENCHMARK(BM_ControlRequest)->UseRealTime();

// The baseline: the same request frame and response frame, bare sockets.
void BM_BareUnixExchange(benchmark::State& state) {
    torvi::bench::bare_round_trips(state);
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime();

// The real client against the bare server: what the client adds.
void BM_ClientToBareServer(benchmark::State& state) {
    BareServer server(false);
    torvi::bench::request_round_trips(state, server.endpoint());
}
BENCHMARK(BM_ClientToBareServer)->UseRealTime();

// The bare exchange against the real server: what the server adds.
void BM_BareClientToServer(benchmark::State& state) {
    torvi::bench::ControlFixture fixture;
    auto endpoint =
        decode_endpoint(FileHandle(::open(fixture.endpoint.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!endpoint) return state.SkipWithError("endpoint");
    const std::string request = request_frame(endpoint->capability);
    std::string received(reply_frame().size(), '\0');
    for (auto _ : state) {
        if (!bare_exchange(endpoint->socket_path, request, received)) {
            state.SkipWithError("bare exchange failed");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_BareClientToServer)->UseRealTime();

// A directory reached in one call that refuses every symbolic link, as the client reaches the
// endpoint's and the socket's; its owner and mode looked at.
bool reach_private(const std::string& path, FileHandle& directory) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    directory = FileHandle(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how,
                                                      sizeof how)));
    struct stat metadata {};
    return directory.valid() && ::fstat(directory.get(), &metadata) == 0 &&
           S_ISDIR(metadata.st_mode) && metadata.st_uid == ::geteuid() &&
           (metadata.st_mode & 07777) == 0700;
}

// The floor: the system calls of the client's checks (the endpoint's directory and file, the
// socket's directory and the socket, the peer) and of the server's (the peer), around the bare
// exchange. No JSON and no runtime: the frames and the socket's path are made beforehand.
void BM_BareExchangeWithChecks(benchmark::State& state) {
    BareServer server(true);
    const std::string data = server.data().string();
    const std::string socket_directory = server.socket_directory();
    const std::string request = request_frame(std::string(64, 'a'));
    std::string received(reply_frame().size(), '\0');
    std::array<char, 4097> content{};
    for (auto _ : state) {
        bool ok = true;
        {
            FileHandle directory;
            ok = reach_private(data, directory);
            FileHandle file(ok ? ::openat(directory.get(), "endpoint.json",
                                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)
                               : -1);
            struct stat metadata {};
            ok = file.valid() && ::fstat(file.get(), &metadata) == 0 &&
                 S_ISREG(metadata.st_mode) && metadata.st_uid == ::geteuid() &&
                 (metadata.st_mode & 07777) == 0600 && metadata.st_nlink == 1;
            while (ok) {
                const ssize_t got = ::read(file.get(), content.data(), content.size());
                if (got <= 0) break;
            }
        }
        if (ok) {
            FileHandle directory;
            struct stat metadata {};
            ok = reach_private(socket_directory, directory) &&
                 ::fstatat(directory.get(), "bare.sock", &metadata, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISSOCK(metadata.st_mode) && (metadata.st_mode & 07777) == 0600 &&
                 metadata.st_uid == ::geteuid();
        }
        auto deadline = Clock::now() + std::chrono::seconds(5);
        auto connection = ok ? connect_deadline(server.socket_path(), deadline)
                             : std::unexpected(std::make_error_code(std::errc::io_error));
        struct ucred peer {};
        socklen_t size = sizeof peer;
        ok = connection &&
             ::getsockopt(connection->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
             peer.uid == ::geteuid() &&
             write_deadline(connection->get(),
                            std::as_bytes(std::span(request.data(), request.size())), deadline) &&
             read_deadline(connection->get(),
                           std::as_writable_bytes(std::span(received.data(), received.size())),
                           deadline);
        if (!ok) {
            state.SkipWithError("exchange with checks failed");
            break;
        }
        benchmark::DoNotOptimize(received);
    }
}
BENCHMARK(BM_BareExchangeWithChecks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
