#pragma once
// What the XTest benchmarks' drivers share: a window started as a child whose standard output
// comes back through a pipe, ended again, and the line it prints to say where its fields lie.

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvi/testing/x_input.h"

namespace torvi::bench {

struct Window {
    pid_t pid = -1;
    FILE* output = nullptr;
};

inline Window start(const std::vector<std::string>& command) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
        std::vector<char*> argv;
        for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    return {child, fdopen(ends[0], "r")};
}

inline void stop(Window& window) {
    if (window.pid > 0) {
        kill(window.pid, SIGTERM);
        int status = 0;
        waitpid(window.pid, &status, 0);
    }
    if (window.output) fclose(window.output);
    window = {};
}

// Moves the pointer over the page until the window prints the line that starts with `prefix`;
// what follows it, as JSON.
inline std::optional<nlohmann::json> find_field(testing::XInput& input, Window& window,
                                                std::string_view prefix = "field ") {
    using namespace std::chrono_literals;
    const int descriptor = fileno(window.output);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int step = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        input.move(700 + step % 2, 450);
        ++step;
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(descriptor, &ready);
        timeval wait{0, 100000};
        if (select(descriptor + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
        char byte = 0;
        while (read(descriptor, &byte, 1) == 1) {
            if (byte != '\n') {
                line += byte;
                continue;
            }
            if (line.starts_with(prefix)) return nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
            line.clear();
            break;
        }
    }
    return std::nullopt;
}

}  // namespace torvi::bench
