// A program started straight from the benchmark with posix_spawn, as Torvi starts its own
// children: no shell in between, its standard input from a descriptor or a file (the null
// device unless given), its standard output and error to the null device. A baseline that
// runs an outside program (git, curl, find) starts it this way, so it pays neither a fork of
// the benchmark nor a shell's start. A program that cannot be started aborts the benchmark.
// Any thread; calls share no state.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace torvi::bench {

struct SpawnOptions {
    // The child's standard input: this descriptor when not negative, else this file.
    int input_descriptor = -1;
    std::string input_file = "/dev/null";
    // Each entry "NAME=VALUE"; empty passes this process's environment.
    std::vector<std::string> environment;
};

// Starts `words` (the program, looked up on PATH, then its arguments).
inline pid_t spawn(std::vector<std::string> words, const SpawnOptions& options = {}) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = options.environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (options.input_descriptor >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, options.input_descriptor, 0);
    else
        ::posix_spawn_file_actions_addopen(&actions, 0, options.input_file.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(),
                                      variables.empty() ? environ : envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) std::abort();
    return pid;
}

struct Finished {
    int wait_status = 0;
    struct rusage usage {};
    bool succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
};

// Reaps the child, with what it used.
inline Finished wait_for(pid_t pid) {
    Finished finished;
    if (::wait4(pid, &finished.wait_status, 0, &finished.usage) != pid) std::abort();
    return finished;
}

// Starts `words` and waits for it; true when it exited with 0.
inline bool run(std::vector<std::string> words, const SpawnOptions& options = {}) {
    return wait_for(spawn(std::move(words), options)).succeeded();
}

}  // namespace torvi::bench
