/*
 * Spawns a child with its streams redirected and tracks it by process id until it is reaped. start
 * builds the environment and argument list and spawns; wait polls and stores the status; signal
 * and the destructor look at that stored status, so an id already reaped is not used again.
 */
#include "torvi/testing/torvi_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "torvi/testing/child_environment.h"

namespace torvi::testing {

std::optional<TorviProcess> TorviProcess::start(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, std::filesystem::path stderr_file) {
    std::map<std::string, std::string> added = environment;
    // In the sanitizer build the leak checker's tracer crashes at the end of every desktop
    // process (the window's libraries), turning status 0 into an abort; the exit status is
    // what these launches are for.
    if (!added.contains("ASAN_OPTIONS")) {
        // Appended to the inherited options, with a colon when there are some: abort_on_error=1
        // becomes abort_on_error=1:detect_leaks=0. A value given by the caller is left alone.
        const char* asan = std::getenv("ASAN_OPTIONS");
        added["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    }
    ChildEnvironment child_environment(added);

    std::vector<std::string> words{executable.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into words, so words must be complete before this loop and unchanged
    // until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(),
                    child_environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    return TorviProcess(pid, std::move(stderr_file));
}

// The source is left with -1, so its destructor does not kill the child that now belongs to this
// object.
TorviProcess::TorviProcess(TorviProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stderr_file_(std::move(other.stderr_file_)),
      status_(other.status_) {}

TorviProcess::~TorviProcess() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so that no zombie stays behind.
    waitpid(pid_, &status, 0);
}

void TorviProcess::signal(int number) const {
    // Never signal a process that was reaped: its id may belong to another by now.
    if (pid_ > 0 && !status_) kill(pid_, number);
}

std::optional<int> TorviProcess::wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Tried before the deadline check, so even a limit of zero notices a child that has ended.
        // Exit code 3 gives 3, death by SIGKILL gives -9.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string TorviProcess::standard_error() const {
    // Reads the file anew each time; while the process runs, this is what it has written so far.
    std::ifstream in(stderr_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace torvi::testing
