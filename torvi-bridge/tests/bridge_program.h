// Runs `torvi bridge MODE --connection CREDENTIAL` as a child with its
// standard streams on pipes: the input written in timed pieces from a
// thread, both outputs read while it runs. For the tests of the bridge modes
// as programs. Call from the test's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace torvi::bridge_testing {

struct InputPiece {
    std::chrono::milliseconds delay{0};  // before these bytes are written
    std::string bytes;
};

struct ProgramOptions {
    bool close_output = false;  // standard output a pipe whose reader has gone
};

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal
    std::string output;
    std::string error;
};

// Standard input ends after the last piece.
ProgramRun run_bridge(const std::string& mode, const std::string& credential,
                      const std::vector<InputPiece>& input, ProgramOptions options = {});

}  // namespace torvi::bridge_testing
