/*
 * Builds a seccomp filter that makes chosen system calls fail with a given errno, and runs a test
 * body under it in a forked child. fail_calls_from_now_on turns the list of calls into one BPF
 * program and installs it on the whole process. A filter cannot be removed once installed, so
 * run_with_failing_call forks first and the test process keeps its own calls working.
 * out_of_descriptors supplies a ready list for a process that has run out of descriptors.
 */
#include "torvi/testing/failing_call.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

namespace torvi::testing {
namespace {

// The offset counts bytes into seccomp_data, and each load replaces the word that the next jump
// compares.
sock_filter load(unsigned offset) { return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offset}; }

sock_filter answer(unsigned action) { return sock_filter{BPF_RET | BPF_K, 0, 0, action}; }

// Goes on when the loaded word equals `value`, else skips `skip` instructions.
sock_filter unless_equal(unsigned value, std::size_t skip) {
    // A BPF jump counts from the instruction after itself, so a skip of 0 goes on to the next one.
    // The field has eight bits, so a skip must stay within 255.
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, static_cast<unsigned char>(skip), value};
}

}  // namespace

bool fail_calls_from_now_on(const std::vector<FailingCall>& calls) {
    // Call numbers mean different calls on different architectures, so the architecture is
    // compared before any number. The skip of 0 is a placeholder until the program's length is
    // known.
    std::vector<sock_filter> program{load(offsetof(seccomp_data, arch)),
                                     unless_equal(AUDIT_ARCH_X86_64, 0)};
    // Calls of another architecture are let through at once.
    std::vector<std::size_t> to_allow{1};
    // One block per call: a load and a jump per word compared, then the answer. A word that
    // differs skips to the next block.
    for (const FailingCall& call : calls) {
        std::vector<std::pair<unsigned, unsigned>> words{
            {offsetof(seccomp_data, nr), static_cast<unsigned>(call.number)}};
        for (const auto& [position, value] : call.arguments) {
            // Arguments have 64 bits but a load takes 32, so each argument needs two comparisons.
            // On x86-64 the low half comes first: argument 1 has its low half at args + 8 and its
            // high half at args + 12.
            const unsigned low = offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(position);
            words.emplace_back(low, static_cast<unsigned>(value));
            words.emplace_back(low + 4, static_cast<unsigned>(value >> 32));
        }
        // Index just past this block's answer. The first block starts at 2, so with only the
        // number to compare it ends at 2 + 2 + 1 = 5, and its jump at index 3 skips 5 - (3 + 1) =
        // 1 instruction, the answer.
        const std::size_t block_end = program.size() + 2 * words.size() + 1;
        for (const auto& [offset, value] : words) {
            program.push_back(load(offset));
            program.push_back(unless_equal(value, block_end - (program.size() + 1)));
        }
        program.push_back(
            answer(SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.error) & SECCOMP_RET_DATA)));
    }
    // Reached when no block matched. Blocks are tried in list order, so the first match decides
    // the errno.
    program.push_back(answer(SECCOMP_RET_ALLOW));
    // The architecture check jumps straight to the allow.
    program[to_allow[0]].jf = static_cast<unsigned char>(program.size() - 1 - (to_allow[0] + 1));
    // The kernel copies the program during the call, so the local vector may go away afterwards.
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Without privileges the kernel refuses a filter unless no_new_privs is set first. TSYNC puts
    // the filter on every thread, and a thread that cannot take it gives a positive result, so
    // only 0 counts as success.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

std::vector<FailingCall> out_of_descriptors() {
    std::vector<FailingCall> calls;
    for (long number : {__NR_open, __NR_openat, __NR_openat2, __NR_creat, __NR_socket,
                        __NR_socketpair, __NR_accept, __NR_accept4, __NR_dup, __NR_epoll_create,
                        __NR_epoll_create1, __NR_eventfd, __NR_eventfd2, __NR_timerfd_create,
                        __NR_signalfd, __NR_signalfd4, __NR_memfd_create, __NR_inotify_init,
                        __NR_inotify_init1, __NR_pidfd_open, __NR_pidfd_getfd})
        calls.push_back(FailingCall{.number = number, .arguments = {}, .error = EMFILE});
    // Argument 1 of fcntl is its command, so only the two duplicating commands fail and the others
    // still work.
    for (unsigned long command : {F_DUPFD, F_DUPFD_CLOEXEC})
        calls.push_back(
            FailingCall{.number = __NR_fcntl, .arguments = {{1, command}}, .error = EMFILE});
    return calls;
}

int run_with_failing_call(const FailingCall& call, const std::function<int()>& body,
                          std::chrono::milliseconds limit) {
    // A failed fork gives the same result as a filter that could not be installed. The child
    // leaves through _exit, so it neither runs the parent's exit handlers nor flushes copied stdio
    // buffers.
    const pid_t child = ::fork();
    if (child < 0) return kFilterNotInstalled;
    if (child == 0) {
        if (!fail_calls_from_now_on({call})) ::_exit(kFilterNotInstalled);
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // Polled before the deadline is checked, so a child that has already ended is reported
        // even when the limit has passed.
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return kChildStillRunning;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            // Reaps the killed child so that no zombie is left behind.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return kChildStillRunning;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The body's result keeps only its low eight bits. A child ended by a signal gives 128 plus
    // its number, so SIGABRT (6) gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace torvi::testing
