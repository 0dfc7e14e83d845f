// One output pipe of a child drained under its limit, and the poll timeout
// that never wakes before a deadline. Shared by the child runners; one owner.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "torvi/platform/child_process.h"

namespace torvi::platform {

// One output pipe being drained: its bytes (when kept), their count, and
// whether end of file was seen.
struct Stream {
    int fd;
    StreamLimit limit;
    std::string bytes;
    std::size_t count = 0;
    bool open = true;
};

// Reads until the pipe has nothing waiting or reports end of file; more
// than the limit in all is the output limit.
std::expected<void, ChildError> drain(Stream& stream);

// Milliseconds until the deadline for poll, rounded up; 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline);

}  // namespace torvi::platform
