#pragma once
// What the soaks share: one HTTP exchange with a loopback port, the standalone fake workspace
// as a child process of its own (so that its growing event log is not counted with what is
// measured), and a process's figures from procfs. One thread at a time each.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace torvi::bench::soak {

// One HTTP/1.1 request to the loopback port with a JSON body and more header lines (each ending
// in CRLF); the body of a 2xx reply, or none. A reply cut short (a drop that began while it
// went out) is none.
std::optional<std::string> http(int port, const std::string& method, const std::string& target,
                                const std::string& body, const std::string& headers = {});

// The standalone fake workspace, its output in a file whose first line is its origin and, with
// an invitation, the code it minted.
struct FakeProgram {
    pid_t pid = -1;
    int port = 0;
    std::string origin;
    std::string invitation;  // only when started with one

    bool start(const std::filesystem::path& seed, const std::filesystem::path& output,
               bool invite = false);
    void stop();
};

// A number from a "Name:  value" line of a process's status file (this process's by default),
// or -1.
long status_field(const std::string& name,
                  const std::filesystem::path& status = "/proc/self/status");

}  // namespace torvi::bench::soak
