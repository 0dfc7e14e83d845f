// Running one external program to completion under limits: its own process
// group, standard input from the null device, no descriptor but the three
// standard streams, both output pipes read while it runs (each bounded), a
// deadline after which the whole group is killed. Nothing of the group
// outlives the call. Blocking; any thread (never a thread that serves
// asynchronous tasks). Calls share no state and may run at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace torvi::platform {

struct ChildCommand {
    // A name looked up on the PATH of `environment` (or the system's default
    // search path when it has none), or a path when it contains "/".
    std::string program;
    // The arguments after the program name, passed unchanged.
    std::vector<std::string> arguments;
    // The child's whole environment, each entry "NAME=VALUE".
    std::vector<std::string> environment;
    // The child's working folder; empty keeps the caller's.
    std::string working_directory;
};

// How much of one output stream is read, and whether its bytes are kept or
// only counted.
struct StreamLimit {
    std::size_t max_bytes = 1024 * 1024;
    bool keep = true;
};

struct ChildLimits {
    StreamLimit standard_output;
    StreamLimit standard_error;
    // No part of the child may still run after this instant.
    std::chrono::steady_clock::time_point deadline;
};

struct ChildOutput {
    std::string standard_output;  // empty when not kept
    std::string standard_error;   // empty when not kept
    std::size_t standard_output_bytes = 0;
    std::size_t standard_error_bytes = 0;
    // The wait status as waitpid reports it (exit code or ending signal).
    int wait_status = 0;
};

enum class ChildError {
    start,         // the program was not found or could not be started
    input_pipe,    // no pipe could be made for the child's standard input
    output_pipe,   // no pipe could be made for the child's standard output or error
    timed_out,     // the deadline passed before the start or while it ran
    output_limit,  // a stream sent more than its limit
    read,          // a pipe or the child's state could not be read
    closed,        // a piped child stopped reading or writing before the exchange ended
};

// Starts the command and waits until it has ended and both output pipes are
// closed (a process it started may hold them open). A deadline already
// passed starts nothing. On every failure after the start the whole process
// group is killed and the child reaped; partial output is dropped.
std::expected<ChildOutput, ChildError> run_child(const ChildCommand& command,
                                                 const ChildLimits& limits);

// This process's own environment, one "NAME=VALUE" entry per variable.
std::vector<std::string> inherited_environment();

}  // namespace torvi::platform
