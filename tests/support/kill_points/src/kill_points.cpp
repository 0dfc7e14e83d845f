#include "torvi/testing/kill_points.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <string_view>

#include "torvi/platform/kill_point.h"

namespace torvi::testing {
namespace {

std::string ending(const platform::ChildOutput& output) {
    std::string text;
    if (WIFEXITED(output.wait_status))
        text = "exited " + std::to_string(WEXITSTATUS(output.wait_status));
    else if (WIFSIGNALED(output.wait_status))
        text = "killed by signal " + std::to_string(WTERMSIG(output.wait_status));
    else
        text = "ended with wait status " + std::to_string(output.wait_status);
    return text + "; output:\n" + output.standard_output + "\nerrors:\n" + output.standard_error;
}

}  // namespace

std::string Interruption::label() const {
    return kill_at.empty() ? "held at " + hold : "kill at " + kill_at;
}

::testing::AssertionResult run_until_killed(FakeService& service,
                                            platform::ChildCommand command,
                                            const Interruption& stop) {
    if (stop.kill_at.empty() == stop.hold.empty())
        return ::testing::AssertionFailure() << "an interruption names a kill point or a hold";
    const std::string prefix = std::string(platform::kKillAtVariable) + "=";
    auto& environment = command.environment;
    if (environment.empty()) environment = platform::inherited_environment();
    std::erase_if(environment,
                  [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (!stop.kill_at.empty()) environment.push_back(prefix + stop.kill_at);

    const std::size_t held_before = stop.hold.empty() ? 0 : service.held(stop.hold);
    platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() +
                      (stop.kill_at.empty() ? std::chrono::seconds(kHoldDeadline)
                                            : std::chrono::seconds(kKillDeadline));
    auto output = platform::run_child(command, limits);

    if (!stop.kill_at.empty()) {
        if (!output)
            return ::testing::AssertionFailure()
                   << "the child did not reach " << stop.kill_at << " (run_child failed "
                   << static_cast<int>(output.error()) << ")";
        if (!WIFSIGNALED(output->wait_status) || WTERMSIG(output->wait_status) != SIGKILL)
            return ::testing::AssertionFailure()
                   << "the child passed " << stop.kill_at << ": " << ending(*output);
        return ::testing::AssertionSuccess();
    }

    // The deadline must be what ended it, while its reply still waited.
    const bool waited = service.held(stop.hold) > held_before;
    service.release(stop.hold);
    if (output)
        return ::testing::AssertionFailure()
               << "the child ended before its deadline: " << ending(*output);
    if (output.error() != platform::ChildError::timed_out)
        return ::testing::AssertionFailure()
               << "run_child failed " << static_cast<int>(output.error());
    if (!waited)
        return ::testing::AssertionFailure()
               << "the deadline came before any reply waited under " << stop.hold;
    return ::testing::AssertionSuccess();
}

}  // namespace torvi::testing
