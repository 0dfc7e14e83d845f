#include "torvi/testing/failing_call.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

namespace torvi::testing {
namespace {

constexpr unsigned kArgumentsOffset = offsetof(seccomp_data, args);

sock_filter statement(unsigned short code, unsigned value) {
    return sock_filter{code, 0, 0, value};
}

// Jumps to the allow at the end unless the accumulator equals `value`.
sock_filter unless_equal(unsigned value, std::size_t to_allow) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, static_cast<unsigned char>(to_allow), value};
}

bool install(const FailingCall& call) {
    std::vector<sock_filter> program;
    // Each check is a load and a jump; the jump skips what follows it up to the final allow.
    std::vector<std::pair<unsigned, unsigned>> checks{
        {offsetof(seccomp_data, arch), AUDIT_ARCH_X86_64},
        {offsetof(seccomp_data, nr), static_cast<unsigned>(call.number)}};
    for (const auto& [position, value] : call.arguments) {
        const unsigned low = kArgumentsOffset + 8 * static_cast<unsigned>(position);
        checks.emplace_back(low, static_cast<unsigned>(value));
        checks.emplace_back(low + 4, static_cast<unsigned>(value >> 32));
    }
    const std::size_t jumps_end = 2 * checks.size();
    for (std::size_t i = 0; i < checks.size(); ++i) {
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, checks[i].first));
        // From the jump at 2i+1: the answer at jumps_end is skipped over too.
        program.push_back(unless_equal(checks[i].second, jumps_end - (2 * i + 1)));
    }
    program.push_back(statement(BPF_RET | BPF_K,
                                SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.error) &
                                                     SECCOMP_RET_DATA)));
    program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int run_with_failing_call(const FailingCall& call, const std::function<int()>& body,
                          std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child < 0) return kFilterNotInstalled;
    if (child == 0) {
        if (!install(call)) ::_exit(kFilterNotInstalled);
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return kChildStillRunning;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return kChildStillRunning;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace torvi::testing
