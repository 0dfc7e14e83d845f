#include "spawned_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvi/platform/file_mask.h"
#include "torvi/platform/start_gate.h"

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
// decides, and so that nothing between the start and exec allocates.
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

// What the child does between its start and exec. It shares this process's
// memory until exec and this thread waits meanwhile, so it makes raw system
// calls only: no libc state, no lock, no sanitizer hook may run in it.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* directory;  // null: keep the caller's
    int input;
    int output;
    int error;
    pid_t parent;
    int gate;  // -1: not held
    struct timespec hold;  // how long the gate may stay shut
    int file_mask;  // -1: keep the caller's
    // The errno of the step that failed; 0 once exec has succeeded.
    volatile int failure;
};

// The GNU spelling, which both g++ and clang read.
#define TORVI_CHILD_CODE __attribute__((no_sanitize("address", "undefined"), noinline))

TORVI_CHILD_CODE long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d, 0L, 0L);
}

[[noreturn]] TORVI_CHILD_CODE void fail_in_child(ChildPlan& plan) {
    const int error = errno;
    plan.failure = error == 0 ? EINVAL : error;
    while (true) call(SYS_exit_group, 127);
}

// Makes `fd` the descriptor `target`, inheritable.
TORVI_CHILD_CODE bool install(int fd, int target) {
    if (fd == target) {
        const long flags = call(SYS_fcntl, fd, F_GETFD);
        return flags >= 0 && call(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return call(SYS_dup3, fd, target, 0) == target;
}

// Moves a descriptor above the standard range so that installing one
// standard stream cannot overwrite the source of another.
TORVI_CHILD_CODE bool lift(int& fd) {
    if (fd > 2) return true;
    const long moved = call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    fd = static_cast<int>(moved);
    return true;
}

// The kernel's own sigaction record; all zero is the default disposition,
// whatever the order of its fields.
struct KernelSigaction {
    unsigned long words[4];
};
constexpr long kernel_sigset_bytes = 8;

// Waits until the gate opens, holding nothing but the standard streams and
// the gate meanwhile: a copy of another pipe's end kept here would keep that
// pipe from ending while this child waits.
TORVI_CHILD_CODE bool wait_for_gate(ChildPlan& plan) {
    const int gate = plan.gate;
    if (gate > 3 && call(SYS_close_range, 3, gate - 1, 0) != 0) return false;
    if (call(SYS_close_range, gate + 1, static_cast<long>(~0U), 0) != 0) return false;
    struct pollfd waiting = {.fd = gate, .events = POLLIN, .revents = 0};
    const long ready = call(SYS_ppoll, reinterpret_cast<long>(&waiting), 1,
                            reinterpret_cast<long>(&plan.hold), 0);
    if (ready < 0) return false;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    char word = 0;
    if (call(SYS_read, gate, reinterpret_cast<long>(&word), 1) != 1 || word != start_gate_open) {
        errno = ECANCELED;
        return false;
    }
    return call(SYS_close, gate) == 0;
}

TORVI_CHILD_CODE int become_child(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    if (call(SYS_setpgid, 0, 0) != 0) fail_in_child(plan);
    if (call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan);
    // The parent may have died before the line above took effect.
    if (call(SYS_getppid) != plan.parent) {
        errno = ESRCH;
        fail_in_child(plan);
    }

    const KernelSigaction standard{};
    for (long signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        call(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&standard), 0,
             kernel_sigset_bytes);
    }

    int input = plan.input, output = plan.output, error = plan.error;
    if (!lift(input) || !lift(output) || !lift(error)) fail_in_child(plan);
    if (plan.gate >= 0 && !lift(plan.gate)) fail_in_child(plan);
    if (!install(input, 0) || !install(output, 1) || !install(error, 2)) fail_in_child(plan);
    if (plan.directory != nullptr && call(SYS_chdir, reinterpret_cast<long>(plan.directory)) != 0)
        fail_in_child(plan);
    if (plan.file_mask >= 0) call(SYS_umask, plan.file_mask);
    if (plan.gate >= 0 && !wait_for_gate(plan)) fail_in_child(plan);
    // Descriptors opened elsewhere without close-on-exec must not leak either.
    if (call(SYS_close_range, 3, static_cast<long>(~0U), 4 /* CLOSE_RANGE_CLOEXEC */) != 0)
        fail_in_child(plan);

    const unsigned long none = 0;
    call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kernel_sigset_bytes);
    call(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv),
         reinterpret_cast<long>(plan.envp));
    fail_in_child(plan);
}

// The child's own stack while it runs before exec; it needs little.
class ChildStack {
  public:
    static constexpr std::size_t bytes = 64 * 1024;
    ChildStack()
        : base_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base_ != MAP_FAILED) ::munmap(base_, bytes);
    }
    bool usable() const { return base_ != MAP_FAILED; }
    void* top() const { return static_cast<char*>(base_) + bytes; }

  private:
    void* base_;
};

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

timespec time_until(std::chrono::steady_clock::time_point until) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               until - std::chrono::steady_clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    return timespec{.tv_sec = static_cast<time_t>(seconds.count()),
                    .tv_nsec = static_cast<long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::expected<SpawnedChild, ChildError> SpawnedChild::spawn(const ChildCommand& command,
                                                            ChildInput input_kind,
                                                            ChildErrorOutput error_kind,
                                                            const HeldStart* held) {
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

    UniqueFd input, in_write;
    if (input_kind == ChildInput::pipe) {
        if (!make_pipe(input, in_write) || !set_non_blocking(in_write.get()))
            return std::unexpected(ChildError::input_pipe);
    } else {
        input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!input) return std::unexpected(ChildError::start);
    }
    UniqueFd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !set_non_blocking(out_read.get()))
        return std::unexpected(ChildError::output_pipe);
    if (error_kind == ChildErrorOutput::pipe) {
        if (!make_pipe(err_read, err_write) || !set_non_blocking(err_read.get()))
            return std::unexpected(ChildError::output_pipe);
    } else {
        err_write.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!err_write) return std::unexpected(ChildError::start);
    }
    ChildStack stack;
    if (!stack.usable()) return std::unexpected(ChildError::start);

    ChildPlan plan{
        .program = program->c_str(),
        .argv = argv.data(),
        .envp = envp.data(),
        .directory =
            command.working_directory.empty() ? nullptr : command.working_directory.c_str(),
        .input = input.get(),
        .output = out_write.get(),
        .error = err_write.get(),
        .parent = ::getpid(),
        .gate = held != nullptr ? held->gate : -1,
        .hold = held != nullptr ? time_until(held->until) : timespec{},
        .file_mask = started_file_mask() ? static_cast<int>(*started_file_mask()) : -1,
        .failure = 0,
    };

    // The child shares this memory and this thread waits until it has called
    // exec or ended (CLONE_VFORK), so the start costs the same whatever the
    // size of this process: no page table is copied. No signal handler may
    // run in the child before it resets them.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int pidfd_number = -1;
    const pid_t pid = ::clone(become_child, stack.top(),
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd_number);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(ChildError::start);
    UniqueFd pidfd(pidfd_number);

    if (plan.failure != 0) {
        reap(pid);
        return std::unexpected(plan.failure == ETIMEDOUT && held != nullptr ? ChildError::timed_out
                                                                           : ChildError::start);
    }
    if (!pidfd) {
        // Not reaped yet, so the id is still this child's.
        ::kill(-pid, SIGKILL);
        reap(pid);
        return std::unexpected(ChildError::read);
    }
    return SpawnedChild(pid, std::move(pidfd), std::move(in_write), std::move(out_read),
                        std::move(err_read));
}

SpawnedChild::SpawnedChild(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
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

void SpawnedChild::kill_group() const {
    // Not reaped yet, so the group id is still this child's.
    if (pid_ >= 0) ::kill(-pid_, SIGKILL);
}

std::expected<int, ChildError> SpawnedChild::finish() {
    if (pid_ < 0) return std::unexpected(ChildError::read);
    const pid_t pid = std::exchange(pid_, -1);
    // The child is not reaped yet, so its group id cannot have been reused:
    // this reaches only processes of its own group, grandchildren included.
    ::kill(-pid, SIGKILL);
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    const int status = reap(pid);
    pidfd_.reset();
    return status;
}

}  // namespace torvi::platform
