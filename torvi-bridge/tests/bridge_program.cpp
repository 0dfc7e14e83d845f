/*
 * Forks the program with pipes for its standard streams, feeds its input from a second thread and
 * collects its outputs in the calling thread until they close. Only then is the child reaped, the
 * writer joined and the wait status turned into one number. Because writing and reading go on side
 * by side, a child that answers before it has read all its input does not deadlock with the test.
 */
#include "bridge_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

extern char** environ;

namespace torvi::bridge_testing {

ProgramRun run_bridge(const std::string& mode, const std::string& credential,
                      const std::vector<InputPiece>& input, ProgramOptions options) {
    // The late writer may find the program gone: a write error here, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Without O_CLOEXEC the child would keep its own copy of in[1] after the exec and never see
    // its input end; dup2 clears the flag on descriptors 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    if (options.close_output) ::close(out[0]);
    std::vector<std::string> words = {TORVI_EXECUTABLE, "bridge", mode, "--connection", credential};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::thread writer([&] {
        for (const InputPiece& piece : input) {
            std::this_thread::sleep_for(piece.delay);
            std::size_t written = 0;
            while (written < piece.bytes.size()) {
                const ssize_t put =
                    ::write(in[1], piece.bytes.data() + written, piece.bytes.size() - written);
                if (put <= 0) break;
                written += static_cast<std::size_t>(put);
            }
        }
        ::close(in[1]);
    });
    ProgramRun run;
    // Both outputs at once: a reply of megabytes must not wait on a full error pipe.
    std::vector<pollfd> open;
    if (!options.close_output) open.push_back({out[0], POLLIN, 0});
    open.push_back({err[0], POLLIN, 0});
    while (!open.empty()) {
        if (::poll(open.data(), open.size(), -1) < 0) continue;
        // Goes backwards so that erasing entry i does not shift an entry still to be visited.
        for (std::size_t i = open.size(); i-- > 0;) {
            if (!open[i].revents) continue;
            char block[65536];
            const ssize_t got = ::read(open[i].fd, block, sizeof block);
            if (got > 0) {
                (open[i].fd == err[0] ? run.error : run.output)
                    .append(block, static_cast<std::size_t>(got));
                continue;
            }
            ::close(open[i].fd);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    writer.join();
    // A child killed by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace torvi::bridge_testing
