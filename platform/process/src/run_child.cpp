/*
 * Runs a command as a child process and gathers its output and error bytes until it ends or a
 * deadline passes. Both entry points turn away an expired deadline before starting anything, then
 * hand the spawned child to one shared path. That path polls the two pipes and the pidfd together,
 * then kills the process group and reaps the child before it looks at the result. Failures travel
 * back as a `ChildError`.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "output_stream.h"
#include "spawned_child.h"
#include "torvi/platform/child_process.h"
#include "torvi/platform/start_gate.h"

extern char** environ;

namespace torvi::platform {
namespace {

std::expected<ChildOutput, ChildError> watch(SpawnedChild& child, const ChildLimits& limits) {
    Stream out{.fd = child.standard_output(), .limit = limits.standard_output, .bytes = {}};
    Stream err{.fd = child.standard_error(), .limit = limits.standard_error, .bytes = {}};
    bool ended = false;
    // The child's exit alone does not end the loop: a grandchild that inherited a pipe keeps that
    // stream open, and the wait then lasts until it closes or the deadline passes.
    while (out.open || err.open || !ended) {
        pollfd watched[3];
        nfds_t count = 0;
        if (out.open) watched[count++] = {.fd = out.fd, .events = POLLIN, .revents = 0};
        if (err.open) watched[count++] = {.fd = err.fd, .events = POLLIN, .revents = 0};
        // The pidfd of an ended child stays readable, so leaving it in the set would make each
        // later poll return at once and spin.
        if (!ended) watched[count++] = {.fd = child.pidfd(), .events = POLLIN, .revents = 0};

        const int timeout = poll_timeout(limits.deadline);
        if (timeout == 0) return std::unexpected(ChildError::timed_out);
        const int ready = ::poll(watched, count, timeout);
        if (ready < 0) {
            // Going round again recomputes the timeout from the fixed deadline, so signals cannot
            // lengthen the wait.
            if (errno == EINTR) continue;
            return std::unexpected(ChildError::read);
        }
        if (ready == 0) continue;  // the deadline check above decides

        if (auto drained = drain(out); !drained) return std::unexpected(drained.error());
        if (auto drained = drain(err); !drained) return std::unexpected(drained.error());
        if (!ended) {
            auto state = child.ended();
            if (!state) return std::unexpected(state.error());
            ended = *state;
        }
    }
    return ChildOutput{.standard_output = std::move(out.bytes),
                       .standard_error = std::move(err.bytes),
                       .standard_output_bytes = out.count,
                       .standard_error_bytes = err.count,
                       .wait_status = 0};
}

// Watches the started child to its end, then ends its group and reaps it.
std::expected<ChildOutput, ChildError> run_started(
    std::expected<SpawnedChild, ChildError> child, const ChildLimits& limits) {
    if (!child) return std::unexpected(child.error());
    auto output = watch(*child, limits);
    // Ends the group and reaps the child on every path, success included.
    auto status = child->finish();
    // The watch error wins over the wait status: a child killed at the deadline reports
    // `timed_out`, not death by SIGKILL.
    if (!output) return output;
    if (!status) return std::unexpected(status.error());
    // This is the raw waitpid status, so exit code 3 arrives as 768 and needs WIFEXITED and
    // WEXITSTATUS.
    output->wait_status = *status;
    return output;
}

}  // namespace

std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command,
                                                 const ChildLimits& limits) {
    if (std::chrono::steady_clock::now() >= limits.deadline)
        return std::unexpected(ChildError::timed_out);
    return run_started(SpawnedChild::spawn(command), limits);
}

std::expected<ChildOutput, ChildError> run_child_after(const StartGate& gate,
                                                       const ChildCommand& command,
                                                       const ChildLimits& limits,
                                                       std::chrono::steady_clock::duration run_time) {
    if (std::chrono::steady_clock::now() >= limits.deadline)
        return std::unexpected(ChildError::timed_out);
    const HeldStart held{.gate = gate.waiting_end(), .until = limits.deadline};
    auto child =
        SpawnedChild::spawn(command, ChildInput::null_device, ChildErrorOutput::pipe, &held);
    // The run's own time begins once the gate has let it go.
    ChildLimits run_limits = limits;
    // With 10 s left on entry and a `run_time` of 3 s, a gate opening after 4 s gives a deadline
    // at 7 s; one opening after 9 s is capped at 10 s.
    run_limits.deadline = std::min(limits.deadline, std::chrono::steady_clock::now() + run_time);
    return run_started(std::move(child), run_limits);
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> result;
    // `environ` itself can be null, for instance after clearenv; the result is then empty.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        result.emplace_back(*entry);
    return result;
}

}  // namespace torvi::platform
