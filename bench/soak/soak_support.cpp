/*
 * Sends single HTTP requests over a loopback socket, runs a child program whose first output line
 * tells where it listens, and reads numbers out of procfs status files. Starting the child fills
 * in a port that such a request can go to, and stop() has to follow, or the child may outlive its
 * user.
 */
#include "soak_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace torvi::bench::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> http(int port, const std::string& method, const std::string& target,
                                const std::string& body, const std::string& headers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> reply;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        // The whole request goes out in one send, and a short count is a failure. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            std::string text;
            char buffer[16384];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            const auto split = text.find("\r\n\r\n");
            const std::string_view length = "\r\nContent-Length: ";
            const auto declared = text.find(length);
            // The declared length must stand in the head, so the same words in a body do not
            // count. With the blank line at 100 and 150 bytes read, the body holds 150 - 100 - 4 =
            // 46 bytes, and only a declared 46 is accepted.
            if (text.starts_with("HTTP/1.1 2") && split != std::string::npos &&
                declared != std::string::npos && declared < split &&
                std::stoul(text.substr(declared + length.size())) == text.size() - split - 4)
                reply = text.substr(split + 4);
        }
    }
    ::close(fd);
    return reply;
}

bool FakeProgram::start(const fs::path& seed, const fs::path& output, bool invite) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = TORVI_FAKE_SERVICE_PROGRAM, flag = "--workspace",
                seed_path = seed.string(), invite_flag = "--invite";
    // These point into the named strings above, which must outlive the spawn call.
    std::vector<char*> argv = {program.data(), flag.data(), seed_path.data()};
    if (invite) argv.push_back(invite_flag.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A failed spawn leaves pid unspecified; -1 makes stop() do nothing.
        pid = -1;
        return false;
    }
    // Polls for about 600 x 50 ms, 30 seconds. Giving up leaves pid set, so stop() is needed after
    // that false return too.
    for (int i = 0; i < 600 && origin.empty(); ++i) {
        std::ifstream in(output);
        std::string line;
        // Reaching the end of the file means the newline is not written yet, so a half-written
        // origin is not taken.
        if (std::getline(in, line) && !in.eof() && line.starts_with("http://127.0.0.1:")) {
            std::istringstream words(line);
            words >> origin >> invitation;
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (origin.empty() || (invite && invitation.empty())) return false;
    port = std::stoi(origin.substr(origin.rfind(':') + 1));
    return true;
}

void FakeProgram::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Blocks until the child has ended and reaps it, so that no zombie stays.
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// The colon keeps a longer name from matching, and stol skips the blanks and stops at the unit:
// "VmRSS:  2048 kB" gives 2048.
long status_field(const std::string& name, const fs::path& status) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

}  // namespace torvi::bench::soak
