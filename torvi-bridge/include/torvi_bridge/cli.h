#pragma once
// The command-line entry: which mode the arguments (without the program
// name) ask for. "bridge" runs the MCP server or the hook relay for one
// connection's credential file ("bridge --help" prints its usage), "agent"
// the agent command; anything else is declined and the desktop application
// starts. Words are compared exactly;
// arguments are bytes (a credential path need not be UTF-8). Runs on the
// process's main thread, before anything else.

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace torvi_bridge {

namespace cli_sentences {
inline constexpr std::string_view invalid_arguments = "Invalid bridge arguments";
inline constexpr std::string_view unknown_mode = "Unknown bridge mode";
}  // namespace cli_sentences

// What `torvi bridge --help` prints, ending with a line feed.
extern const std::string_view bridge_usage;

struct CliHandled {
    bool operator==(const CliHandled&) const = default;
};
struct CliDeclined {
    bool operator==(const CliDeclined&) const = default;
};
struct CliFailure {
    std::string text;
    bool operator==(const CliFailure&) const = default;
};
using CliAnswer = std::variant<CliHandled, CliDeclined, CliFailure>;

CliAnswer run_cli(std::span<const std::string> arguments);

}  // namespace torvi_bridge
