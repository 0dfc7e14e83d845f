/*
 * Runs a child and judges by its wait status whether SIGKILL ended it where the test wanted.
 * run_until_killed sets up the environment for both kinds of stop. It then passes a hold on to
 * run_until_held, which ends the child from outside, or lets the child run and expects it to die
 * at its own kill point. Any other end becomes a failed assertion that describes it.
 */
#include "torvi/testing/kill_points.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>

#include "torvi/platform/kill_point.h"
#include "torvi/platform/piped_child.h"

namespace torvi::testing {
namespace {

std::string how_it_ended(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended with wait status " + std::to_string(wait_status);
}

std::string ending(const platform::ChildOutput& output) {
    return how_it_ended(output.wait_status) + "; output:\n" + output.standard_output +
           "\nerrors:\n" + output.standard_error;
}

bool killed(int wait_status) {
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
}

// The child is killed as soon as its reply waits under the hold: waiting out a deadline
// instead was most of the time of every kill-point table.
::testing::AssertionResult run_until_held(FakeService& service,
                                          const platform::ChildCommand& command,
                                          const std::string& hold) {
    // Replies may already have been counted under this name, so the wait is for one more than
    // before: with 1 counted, it waits for 2.
    const std::size_t held_before = service.held(hold);
    platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kHoldDeadline;
    // Nothing reads the child's output while it waits, so standard error goes nowhere rather
    // than into a pipe that could fill.
    auto child = platform::PipedChild::start(command, limits, {.input = false, .error = false});
    if (!child)
        return ::testing::AssertionFailure()
               << "the child could not be started (" << static_cast<int>(child.error()) << ")";
    const bool waited = service.wait_for_held(hold, held_before + 1, kHoldDeadline);
    // The child is ended before the hold is released, otherwise it could receive the reply and run
    // on. The release also happens when the wait failed, so later requests do not stay stuck under
    // the name.
    const auto status = child->finish();
    service.release(hold);
    const std::string ended =
        status ? how_it_ended(*status)
               : "could not be reaped (" + std::to_string(static_cast<int>(status.error())) + ")";
    // Checked before the status: a child that never reached the hold is ended by the same finish,
    // so its status alone could look like a success.
    if (!waited)
        return ::testing::AssertionFailure() << "no reply waited under " << hold << " within "
                                             << kHoldDeadline.count() << " s; the child " << ended;
    if (!status || !killed(*status))
        return ::testing::AssertionFailure() << "while its reply waited, the child " << ended;
    return ::testing::AssertionSuccess();
}

}  // namespace

std::string Interruption::label() const {
    return kill_at.empty() ? "held at " + hold : "kill at " + kill_at;
}

::testing::AssertionResult run_until_killed(FakeService& service, platform::ChildCommand command,
                                            const Interruption& stop) {
    // Equal emptiness means that both names are set or neither is; exactly one must be.
    if (stop.kill_at.empty() == stop.hold.empty())
        return ::testing::AssertionFailure() << "an interruption names a kill point or a hold";
    const std::string prefix = std::string(platform::kKillAtVariable) + "=";
    auto& environment = command.environment;
    // The inherited variables are filled in before the kill point is added, since a list holding
    // only that one entry would no longer be empty and would stand for the whole environment.
    if (environment.empty()) environment = platform::inherited_environment();
    // An entry taken over from the caller would compete with the new one, or kill a child that is
    // meant to reach a hold.
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (!stop.kill_at.empty()) environment.push_back(prefix + stop.kill_at);

    if (!stop.hold.empty()) return run_until_held(service, command, stop.hold);

    platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + kKillDeadline;
    auto output = platform::run_child(command, limits);
    if (!output)
        return ::testing::AssertionFailure()
               << "the child did not reach " << stop.kill_at << " (run_child failed "
               << static_cast<int>(output.error()) << ")";
    // A normal exit, even with 0, means that the child was not stopped at the point.
    if (!killed(output->wait_status))
        return ::testing::AssertionFailure()
               << "the child passed " << stop.kill_at << ": " << ending(*output);
    return ::testing::AssertionSuccess();
}

}  // namespace torvi::testing
