#include "spawned_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace torvi::platform {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
    const std::size_t length = ::confstr(_CS_PATH, nullptr, 0);
    if (length == 0) return "/bin:/usr/bin";
    std::string path(length, '\0');
    ::confstr(_CS_PATH, path.data(), length);
    path.resize(length - 1);
    return path;
}

// Looked up here rather than in the child so that the child's own PATH
// decides, and so that nothing between fork and exec allocates.
std::optional<std::string> find_program(const ChildCommand& command) {
    if (command.program.empty()) return std::nullopt;
    if (command.program.find('/') != std::string::npos) return command.program;
    std::optional<std::string> search;
    for (const std::string& entry : command.environment) {
        if (entry.starts_with("PATH=")) {
            search = entry.substr(5);
            break;
        }
    }
    const std::string path = search ? *search : default_search_path();
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string_view folder = rest.substr(0, colon);
        std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
        candidate += '/';
        candidate += command.program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Makes `fd` the descriptor `target`, inheritable; only async-signal-safe calls.
bool install(int fd, int target) {
    if (fd == target) {
        const int flags = ::fcntl(fd, F_GETFD);
        return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(fd, target) == target;
}

// Moves a descriptor above the standard range so that installing one
// standard stream cannot overwrite the source of another.
bool lift(int& fd) {
    if (fd > 2) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = moved;
    return true;
}

[[noreturn]] void fail_in_child(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;  // null: keep the caller's
    int input;
    int output;
    int error;
    int report;
    pid_t parent;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(const ChildPlan& plan) {
    if (::setpgid(0, 0) != 0) fail_in_child(plan.report);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report);
    // The parent may have died before the line above took effect.
    if (::getppid() != plan.parent) ::_exit(127);

    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        ::sigaction(signal_number, &standard, nullptr);
    }

    int input = plan.input, output = plan.output, error = plan.error;
    if (!lift(input) || !lift(output) || !lift(error)) fail_in_child(plan.report);
    if (!install(input, 0) || !install(output, 1) || !install(error, 2))
        fail_in_child(plan.report);
    if (plan.directory != nullptr && ::chdir(plan.directory) != 0) fail_in_child(plan.report);
    // Descriptors opened elsewhere without close-on-exec must not leak either.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
        fail_in_child(plan.report);

    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(plan.report);
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    return true;
}

bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::expected<SpawnedChild, ChildError> SpawnedChild::spawn(const ChildCommand& command) {
    std::optional<std::string> program = find_program(command);
    if (!program) return std::unexpected(ChildError::start);

    std::vector<std::string> argument_texts;
    argument_texts.reserve(command.arguments.size() + 1);
    argument_texts.push_back(command.program);
    argument_texts.insert(argument_texts.end(), command.arguments.begin(),
                          command.arguments.end());
    std::vector<std::string> environment_texts = command.environment;
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);

    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input) return std::unexpected(ChildError::start);
    UniqueFd out_read, out_write, err_read, err_write, report_read, report_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
        return std::unexpected(ChildError::read);
    if (!set_non_blocking(out_read.get()) || !set_non_blocking(err_read.get()))
        return std::unexpected(ChildError::read);
    if (!make_pipe(report_read, report_write)) return std::unexpected(ChildError::start);

    const ChildPlan plan{
        .program = program->c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .directory = command.working_directory.empty() ? nullptr
                                                       : command.working_directory.c_str(),
        .input = input.get(),
        .output = out_write.get(),
        .error = err_write.get(),
        .report = report_write.get(),
        .parent = ::getpid(),
    };

    // No signal handler may run in the child before it resets them.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(ChildError::start);

    // Also done by the child; doing it here too closes the window in which a
    // kill of the group could miss it.
    ::setpgid(pid, pid);
    input.reset();
    out_write.reset();
    err_write.reset();
    report_write.reset();

    int error = 0;
    ssize_t got;
    while ((got = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (got != 0) {
        reap(pid);
        return std::unexpected(ChildError::start);
    }

    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // Not reaped yet, so the id is still this child's.
        ::kill(-pid, SIGKILL);
        reap(pid);
        return std::unexpected(ChildError::read);
    }
    return SpawnedChild(pid, std::move(pidfd), std::move(out_read), std::move(err_read));
}

SpawnedChild::SpawnedChild(pid_t pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

SpawnedChild::~SpawnedChild() { (void)finish(); }

std::expected<bool, ChildError> SpawnedChild::ended() const {
    siginfo_t info{};
    const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()),
                                &info, WEXITED | WNOHANG | WNOWAIT);
    if (result != 0) return std::unexpected(ChildError::read);
    return info.si_pid != 0;
}

std::expected<int, ChildError> SpawnedChild::finish() {
    if (pid_ < 0) return std::unexpected(ChildError::read);
    const pid_t pid = std::exchange(pid_, -1);
    // The child is not reaped yet, so its group id cannot have been reused:
    // this reaches only processes of its own group, grandchildren included.
    ::kill(-pid, SIGKILL);
    stdout_.reset();
    stderr_.reset();
    const int status = reap(pid);
    pidfd_.reset();
    return status;
}

}  // namespace torvi::platform
