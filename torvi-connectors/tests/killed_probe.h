#pragma once
// Runs torvi-connectors-probe under strace, which kills it with SIGKILL at
// the Nth system call of one kind, and removes the socket directory a killed
// probe left behind. The crash tests call it for N = 1, 2, ... until the
// probe completes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi/testing/system_call_kill.h"

namespace torvi_connectors::testing {

// `arguments` follow the probe's path; `scratch` holds the trace. A completed
// run must print a line starting with `success`.
inline torvi::testing::KilledRun probe_killed_at(const std::string& call, int nth,
                                                 const std::vector<std::string>& arguments,
                                                 const fs::path& scratch,
                                                 const std::string& success) {
    auto run = torvi::testing::run_killed_at_call({TORVI_CONNECTORS_PROBE, arguments, {}, {}},
                                                  call, nth, scratch);
    torvi::testing::remove_temporary_directories(run, "torvi-");
    if (run.completed) {
        EXPECT_TRUE(run.output.standard_output.starts_with(success)) << run.description;
    }
    EXPECT_TRUE(run.completed || run.killed) << run.description;
    return run;
}

}  // namespace torvi_connectors::testing
