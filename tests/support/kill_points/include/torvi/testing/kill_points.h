#pragma once
// The one harness that proves a journal survives a crash. A journal's program
// (the workspace probe, the bridge, ...) is run as a child against the test's
// in-process fake service and stopped halfway, in one of two ways:
//   - at a named kill point: TORVI_KILL_AT is set to the point's name and the
//     child dies of SIGKILL when it reaches `torvi::platform::kill_point` of
//     that name (test builds only);
//   - while the fake service holds its reply under a name (a route's hold
//     before or after it applies the request): the child's whole group is
//     killed with SIGKILL as soon as the reply waits; the hold is then
//     released, so the service finishes its work after the client is gone.
// The test then reopens the files the child left and goes on (flushes again,
// retries, ...). A table of `Interruption`s runs every point of a scenario:
//
//   for (const Interruption& stop : table) {
//       SCOPED_TRACE(stop.label());
//       ... fresh fake and files, arm the route's hold when stop.hold is set ...
//       ASSERT_TRUE(run_until_killed(service, probe_command, stop));
//       ... reopen, go on, check ...
//   }
//
// Call from the test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "torvi/platform/child_process.h"
#include "torvi/testing/fake_service.h"

namespace torvi::testing {

// Where a child is stopped.
struct Interruption {
    // The kill point the child dies at; empty for a hold.
    std::string kill_at;
    // The name of the fake's hold the child's reply waits under; empty for a kill point.
    std::string hold;

    static Interruption at(std::string point) { return {std::move(point), {}}; }
    static Interruption while_held(std::string name) { return {{}, std::move(name)}; }
    // "kill at NAME" or "held at NAME", for failure messages.
    std::string label() const;
};

// How long a child may take to reach a hold; past it the child is ended and the stop failed.
inline constexpr std::chrono::seconds kHoldDeadline{8};
// How long a child may take to reach a kill point.
inline constexpr std::chrono::seconds kKillDeadline{60};

// Runs `command` with this process's environment (TORVI_KILL_AT set to `stop.kill_at`, or
// removed) and succeeds when the child ended as `stop` means: killed by SIGKILL at its point,
// or killed while its reply waited under the hold (the hold is then released).
// Otherwise the failure tells how the child ended (with its output, for a kill point).
::testing::AssertionResult run_until_killed(FakeService& service,
                                            platform::ChildCommand command,
                                            const Interruption& stop);

}  // namespace torvi::testing
