// torvi-fake-control --home DIR --script FILE: binds the fake control server at
// DIR/.local/share/dev.torvi.desktop/control/endpoint.json, prints that path, then one compact
// JSON line per request received, until it is stopped (SIGINT or SIGTERM). With it,
// `HOME=DIR torvi agent request` can be tried by hand.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "torvi/testing/fake_control.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: torvi-fake-control --home DIR --script FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string_view(argv[1]) != "--home" ||
        std::string_view(argv[3]) != "--script") {
        return usage();
    }
    std::ifstream file(argv[4], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "The script %s cannot be read.\n", argv[4]);
        return 1;
    }
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    auto script = torvi::testing::read_control_script(text);
    if (!script) {
        std::fprintf(stderr, "%s\n", script.error().c_str());
        return 1;
    }

    // Block the stop signals before any thread exists, so that only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::mutex output;
    auto control = torvi::testing::FakeControl::start(
        argv[2], std::move(*script), [&output](const torvi_control::Request& request) {
            std::lock_guard lock(output);
            std::printf("%s\n", torvi_control::encode(request).c_str());
            std::fflush(stdout);
        });
    if (!control) {
        std::fprintf(stderr, "%s\n", control.error().c_str());
        return 1;
    }
    {
        std::lock_guard lock(output);
        std::printf("%s\n", (*control)->endpoint_path().c_str());
        std::fflush(stdout);
    }
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}
