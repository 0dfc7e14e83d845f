/*
 * Forks, respawns and reaps processes for tests, and reports how they ended as one number: the
 * exit status, or 128 plus the signal. run_as_other_user forks the running test, while rerun_test
 * starts the test program afresh so that no process-wide state carries over. adopt_orphans makes
 * this process the parent of descendants whose own parent has ended, which reap_orphan needs to
 * collect their status; a test listener undoes the adoption when the test ends. The remaining
 * helpers look at this process's children and descriptors or read a process id from a file.
 */
#include "torvi/testing/children.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace torvi::testing {

// `body` runs in a copy of this process, so what it changes in memory is lost; only the low eight
// bits of its result come back.
int run_as_other_user(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return 100;
    if (child == 0) {
        // The user id goes last: once it is dropped, the process no longer has the right to change
        // its groups. _exit then skips the exit handlers and buffered output inherited from the
        // parent, which would otherwise run twice.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0 ||
            ::setresuid(other_user, other_user, other_user) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Only its presence counts, not its value.
constexpr const char* kRerunVariable = "TORVI_TEST_RERUN";

}  // namespace

bool in_rerun_test() { return std::getenv(kRerunVariable) != nullptr; }

int rerun_test(const std::map<std::string, std::string>& environment,
               const std::filesystem::path& output) {
    // This is null outside a running test, so rerun_test must be called from within one.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::map<std::string, std::string> added = environment;
    added[kRerunVariable] = "1";
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        // Overridden variables are left out so that no name appears twice. GTEST_ settings go too,
        // since a shard or output setting meant for the parent could skip the test or overwrite
        // its report.
        if (!added.contains(name) && !name.starts_with("GTEST_")) variables.push_back(text);
    }
    for (const auto& [name, value] : added) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers reach into the strings of `variables`, which must not change from here until
    // the spawn.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words = {self, filter};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Comes after the open, so that both streams share one file and one write position.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t child = -1;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The same status a shell gives for a command it could not run.
    if (spawned != 0) return 127;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Ends the adoption with the test that asked for it, as the end of its process does when each
// test runs alone: a later test's orphans go to init again (a group killed there leaves no
// zombie here for the next check of this process's children), and the orphans adopted meanwhile
// that have ended are reaped.
class AdoptionEnd final : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        // This reaps every ended child, not just orphans, so a test must collect the statuses it
        // cares about before it ends.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

}  // namespace

void adopt_orphans() {
    // The static makes the listener join once per process, however many tests ask for adoption;
    // googletest owns it from then on.
    static const bool ending = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new AdoptionEnd);
        return true;
    }();
    (void)ending;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool no_children_left() {
    siginfo_t info{};
    // WNOWAIT leaves an ended child in place for whoever is to reap it. With children present the
    // call succeeds, whether or not one has ended; only ECHILD means there are none.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

int reap_orphan(pid_t pid) {
    // A pidfd becomes readable when its process ends, which allows a wait with a time limit that
    // waitpid does not offer.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    pollfd watched{.fd = pidfd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&watched, 1, 20'000);
    ::close(pidfd);
    if (ready != 1) return -1;
    int status = 0;
    // Fails for a process that is not a child of this one, so adopt_orphans must have been called
    // before the orphan lost its parent.
    if (::waitpid(pid, &status, WNOHANG) != pid) return -1;
    return status;
}

int open_descriptor_count() {
    int count = 0;
    // The descriptor opened for this listing is counted as well, so the figure suits comparing one
    // count with another.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    // Stays 0 when the file is missing, empty or does not start with a number, so a caller can try
    // again until the id is written.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

}  // namespace torvi::testing
