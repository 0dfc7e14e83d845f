// A child process in which chosen system calls fail, for the failures that a
// real system never gives on demand (a write that writes nothing, an opened
// file whose metadata cannot be read, no descriptor left for the product
// while the sanitizers' memory probe still gets its pipe). A seccomp filter
// answers the matching calls itself, without running them. Call from the
// test's own thread.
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

// Installs the filter for `calls` in this process and all its threads, for
// good: only in a forked child. False when it could not be installed.
bool fail_calls_from_now_on(const std::vector<FailingCall>& calls);

// Every call that makes a new descriptor (open, socket, accept, dup, ...),
// failing with EMFILE as when the process has none left; pipes excepted,
// which the sanitizers' vptr check needs to probe memory.
std::vector<FailingCall> out_of_descriptors();

}  // namespace torvi::testing
