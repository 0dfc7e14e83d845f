#pragma once
// Runs torvi-connectors-probe under strace, which kills it with SIGKILL at
// the Nth system call of one kind, and removes the socket directory a killed
// probe left behind. The crash tests call it for N = 1, 2, ... until the
// probe completes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "torvi/platform/child_process.h"

namespace torvi_connectors::testing {

struct ProbeRun {
    bool completed = false;
    bool killed = false;
};

// `arguments` follow the probe's path; the trace goes to `log`. Completed:
// exit status 0 and output starting with `success`.
inline ProbeRun probe_killed_at(const std::string& call, int nth,
                                const std::vector<std::string>& arguments, const fs::path& log,
                                const std::string& success) {
    std::vector<std::string> environment;
    for (const auto& entry : torvi::platform::inherited_environment()) {
        // LeakSanitizer cannot run under a tracer.
        if (!entry.starts_with("ASAN_OPTIONS=")) environment.push_back(entry);
    }
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<std::string> strace = {"-f", "-qq", "-o", log.string(), "-e", "trace=mkdir," + call,
                                       "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(nth),
                                       TORVI_CONNECTORS_PROBE};
    strace.insert(strace.end(), arguments.begin(), arguments.end());
    torvi::platform::ChildCommand command{"strace", strace, environment, {}};
    torvi::platform::ChildLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto output = torvi::platform::run_child(command, limits);
    EXPECT_TRUE(output) << call << " " << nth;
    if (!output) return {};

    const std::string trace = read_file(log);
    const std::string made = "mkdir(\"/tmp/torvi-";
    std::error_code ignored;
    for (auto at = trace.find(made); at != std::string::npos; at = trace.find(made, at + 1)) {
        const std::string path = trace.substr(at + 7, std::string("/tmp/torvi-XXXXXX").size());
        if (trace.compare(at + 7 + path.size(), 3, "\", ") == 0) fs::remove_all(path, ignored);
    }
    ProbeRun run;
    run.completed = WIFEXITED(output->wait_status) && WEXITSTATUS(output->wait_status) == 0 &&
                    output->standard_output.starts_with(success);
    run.killed = !run.completed && trace.find("+++ killed by SIGKILL") != std::string::npos;
    EXPECT_TRUE(run.completed || run.killed)
        << call << " " << nth << ": " << output->standard_output << output->standard_error;
    return run;
}

}  // namespace torvi_connectors::testing
