// The server under 200 clients at once, each of them abusing it in its own way, while
// well-formed requests keep coming: this test program, run again as a child, plays the
// clients, so that every socket left in this process is one of the server's.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_fixture.h"
#include "torvi/platform/child_process.h"

namespace torvi_control::testing::server_load_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSocketVariable = "TORVI_TEST_ABUSE_SOCKET";
constexpr const char* kEnvelopeVariable = "TORVI_TEST_ABUSE_ENVELOPE";
constexpr int kClients = 200;
constexpr int kWellFormed = 5;

int connected_socket(const std::string& path, bool blocking) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One well-formed exchange on a new connection: whether a whole response came back in time.
bool answered(const std::string& path, const std::string& frame, std::chrono::seconds budget) {
    const int fd = connected_socket(path, true);
    if (fd < 0) return false;
    bool whole = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    if (whole) {
        struct pollfd ready {fd, POLLIN, 0};
        unsigned char header[4];
        whole = ::poll(&ready, 1, static_cast<int>(budget.count() * 1000)) == 1 &&
                ::recv(fd, header, 4, MSG_WAITALL) == 4;
    }
    ::close(fd);
    return whole;
}

// As the child: the 200 clients, by turns idle, trickling one byte a second, announcing a
// frame over the limit, and closing in the middle of a frame; then the well-formed requests
// while they are still there. Prints one JSON line of what it saw and leaves.
[[maybe_unused]] const bool clients_ran = [] {
    const char* path_text = std::getenv(kSocketVariable);
    const char* envelope = std::getenv(kEnvelopeVariable);
    if (path_text == nullptr || envelope == nullptr) return false;
    const std::string path = path_text;
    const std::string frame = frame_of(envelope);
    std::vector<int> open;
    std::vector<int> tricklers;
    int refused = 0;
    for (int i = 0; i < kClients; ++i) {
        const int fd = connected_socket(path, false);
        if (fd < 0) {
            ++refused;  // the backlog is full: the kernel refuses at once
            continue;
        }
        switch (i % 4) {
            case 0:
                open.push_back(fd);
                break;
            case 1:
                tricklers.push_back(fd);
                open.push_back(fd);
                break;
            case 2: {
                const unsigned char oversize[4] = {0x7f, 0xff, 0xff, 0xff};
                (void)::send(fd, oversize, 4, MSG_NOSIGNAL);
                open.push_back(fd);
                break;
            }
            default: {
                const std::string half = frame_with_length(100, std::string(10, 'x'));
                (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        }
    }
    std::atomic<bool> trickling = true;
    std::thread trickle([&] {
        for (std::size_t byte = 0; trickling && byte < frame.size(); ++byte) {
            for (int fd : tricklers) (void)::send(fd, frame.data() + byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int tick = 0; trickling && tick < 10; ++tick) std::this_thread::sleep_for(100ms);
        }
    });
    int served = 0;
    for (int i = 0; i < kWellFormed; ++i) served += answered(path, frame, 30s);
    trickling = false;
    trickle.join();
    // How many of the abusive connections the server had answered or closed meanwhile.
    int ended_by_server = 0;
    for (int fd : open) {
        struct pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) == 1) ++ended_by_server;
        ::close(fd);
    }
    std::printf("%s\n", nlohmann::json{{"refused_at_backlog", refused},
                                       {"ended_by_server", ended_by_server},
                                       {"well_formed_answered", served}}
                            .dump()
                            .c_str());
    std::fflush(stdout);
    std::_Exit(0);
}();

// Sockets this process holds.
int sockets_held() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
    }
    return count;
}

int descriptors_held() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

class ServerLoad : public ControlChannel {};

TEST_F(ServerLoad, TwoHundredAbusiveClientsLeaveItServingWithinItsLimits) {
    auto endpoint = start(echo_handler(), ServerLimits{.request = 500ms});
    const std::string envelope = envelope_text(endpoint.capability, "ping", nullptr);
    ASSERT_TRUE(exchange_frame(endpoint.socket_path, frame_of(envelope)));
    // The server closes its side of that exchange in its own time: count once it has.
    int descriptors_before = descriptors_held();
    for (int look = 0; look < 20; ++look) {
        std::this_thread::sleep_for(50ms);
        descriptors_before = std::min(descriptors_before, descriptors_held());
    }
    const int sockets_before = sockets_held();
    const long memory_before = resident_kib();

    std::atomic<bool> running = true;
    std::atomic<int> most_held = 0;
    std::thread sampler([&] {
        while (running) {
            most_held = std::max(most_held.load(), sockets_held() - sockets_before);
            std::this_thread::sleep_for(5ms);
        }
    });
    ::setenv(kSocketVariable, endpoint.socket_path.c_str(), 1);
    ::setenv(kEnvelopeVariable, envelope.c_str(), 1);
    auto ran = torvi::platform::run_child(
        {"/proc/self/exe", {}, torvi::platform::inherited_environment(), {}},
        {.standard_output = {}, .standard_error = {}, .deadline = std::chrono::steady_clock::now() + 120s});
    ::unsetenv(kSocketVariable);
    ::unsetenv(kEnvelopeVariable);
    running = false;
    sampler.join();
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->wait_status, 0) << ran->standard_error;
    const auto seen = nlohmann::json::parse(ran->standard_output);

    // Once the clients are gone the server lets go of every connection.
    for (int look = 0; look < 100 && descriptors_held() != descriptors_before; ++look)
        std::this_thread::sleep_for(50ms);
    const int descriptors_after = descriptors_held();
    const long memory_after = resident_kib();
    std::printf("connections held at most %d of %zu; clients: %s; descriptors %d before, %d after; "
                "resident memory %ld KiB before, %ld KiB after\n",
                most_held.load(), kMaxConnections, seen.dump().c_str(), descriptors_before,
                descriptors_after, memory_before, memory_after);

    EXPECT_EQ(seen["well_formed_answered"], kWellFormed);
    EXPECT_LE(most_held.load(), static_cast<int>(kMaxConnections));
    EXPECT_GT(most_held.load(), 0);
    EXPECT_GT(seen["ended_by_server"], 0);
    EXPECT_EQ(descriptors_after, descriptors_before);
    EXPECT_LT(memory_after - memory_before, 64 * 1024) << "the server's memory grew with its clients";
    // And it still answers.
    EXPECT_TRUE(exchange_frame(endpoint.socket_path, frame_of(envelope)));
}

}  // namespace
}  // namespace torvi_control::testing::server_load_test
