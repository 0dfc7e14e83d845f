// A child process in which one kind of system call fails, for the failures
// that a real file system never gives on demand (a write that writes nothing,
// an opened file whose metadata cannot be read). The child installs a seccomp
// filter that answers the matching calls itself, without running them, and
// then runs the test's body. Call from the test's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace torvi::testing {

// The calls to answer: the system call number (__NR_write, ...) and the
// arguments that must match, by position (0 to 5) and value.
struct FailingCall {
    long number = -1;
    std::vector<std::pair<int, unsigned long>> arguments;
    // The errno the call fails with; 0 makes it return 0, as a write that
    // wrote nothing.
    int error = 0;
};

// Exit statuses of run_with_failing_call besides the body's own.
inline constexpr int kFilterNotInstalled = 101;
inline constexpr int kChildStillRunning = 124;

// Runs `body` in a forked child whose matching calls are answered by the
// filter; the result is the child's exit status (`body`'s result), 128 + the
// signal when it was killed, kFilterNotInstalled, or kChildStillRunning when
// it had not ended within `limit` (it is then killed).
int run_with_failing_call(const FailingCall& call, const std::function<int()>& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace torvi::testing
