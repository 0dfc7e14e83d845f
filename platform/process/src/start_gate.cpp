#include "torvi/platform/start_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace torvi::platform {

std::expected<StartGate, ChildError> StartGate::make() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(ChildError::input_pipe);
    return StartGate(ends[0], ends[1]);
}

StartGate::StartGate(StartGate&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)),
      write_end_(std::exchange(other.write_end_, -1)) {}

StartGate::~StartGate() {
    close();
    if (read_end_ >= 0) ::close(read_end_);
}

void StartGate::open() { decide(start_gate_open); }

void StartGate::close() { decide('x'); }

void StartGate::decide(char word) {
    if (write_end_ < 0) return;
    // A byte, not the end of the pipe: a child made meanwhile by another
    // thread holds a copy of this end until it has run its own program.
    // One byte always fits in a fresh pipe.
    while (::write(write_end_, &word, 1) < 0 && errno == EINTR) {
    }
    ::close(std::exchange(write_end_, -1));
}

}  // namespace torvi::platform
