#pragma once
// The "agent" mode of the executable: `torvi agent [--help]` prints the API reference,
// `torvi agent instructions` the setup guide, and `torvi agent request [--endpoint PATH]`
// carries one operation from standard input to the running desktop application over the
// control channel and prints the application's response as one compact JSON line.
//
// The request reads standard input under one 2-second deadline and at most 16,384 bytes,
// reads and validates one operation, sends it once (never retried) and prints the response;
// a failure before or instead of a response is printed the same way, as one of four local
// failures whose code and message say what to do next (the underlying reader's, validation's
// or client's text is never shown). The help, the guide and a wrong argument list read no
// input and contact nothing.
//
// Runs once per process, on its only thread, and blocks; keeps nothing between runs.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace torvi_bridge::agent {

// The only text `run` fails with; the entry writes it to standard error.
inline constexpr std::string_view run_failure = "Torvi agent operation failed";

// One local failure: the code and the fixed message of a response built here.
struct LocalFailure {
    std::string_view code;
    std::string_view message;
    bool operator==(const LocalFailure&) const = default;
};

namespace local_failures {
inline constexpr LocalFailure invalid_arguments{"invalid_arguments",
                                                "Use torvi agent --help for supported commands."};
inline constexpr LocalFailure invalid_request{
    "invalid_request", "Provide one valid JSON operation from torvi agent --help (16 KiB)."};
inline constexpr LocalFailure access_denied{
    "coordinator_access_denied",
    "Access to Torvi's local socket was blocked by the current process sandbox or OS "
    "permissions. Use your agent client's normal approval flow for this exact Torvi helper "
    "command, if supported, then retry. Do not change provider permissions automatically. No "
    "request was sent to Torvi."};
inline constexpr LocalFailure unavailable{
    "coordinator_unavailable",
    "Torvi's local coordinator is unavailable. Open Torvi and check the endpoint. A timed-out "
    "operation may have completed; inspect current state before retrying."};
}  // namespace local_failures

// How many bytes of standard input a request may hold, counting a line feed after every
// line, the last one too.
inline constexpr std::size_t input_limit = 16384;

// Runs the command with the arguments after "agent", reading standard input and writing
// standard output. Succeeds when it printed a text or a response whose `ok` is true; fails
// with run_failure otherwise.
std::expected<void, std::string> run(std::span<const std::string> arguments);

}  // namespace torvi_bridge::agent
