/*
 * Routes the words of a command line to one of the bridge's modes or to the agent command, and
 * tells the caller how that went. A declined answer means the first word is neither "bridge" nor
 * "agent", or that there are no words at all, so the caller may try its own commands. A failure
 * carries the sentence to report, and handled means the command ran here.
 */
#include "torvi_bridge/cli.h"

#include <unistd.h>

#include "torvi_bridge/agent/command.h"
#include "torvi_bridge/protocol/hook.h"
#include "torvi_bridge/protocol/mcp.h"
#include "torvi_bridge/transport/request.h"

namespace torvi_bridge {

extern const std::string_view bridge_usage = R"usage(Usage: torvi bridge mcp --connection FILE
       torvi bridge hook --connection FILE

A coding agent starts these for one agent connection that Torvi prepared; FILE is that
connection's credential file. Torvi writes both command lines into the agent's launch files.

  mcp   serves the connection's tools (MCP over standard input and output) until the input ends
  hook  relays one hook event read from standard input; prints {} or the context for the agent

Both reach the running Torvi over the connection's private socket, never the workspace service.
)usage";

CliAnswer run_cli(std::span<const std::string> arguments) {
    if (arguments.empty()) return CliDeclined{};
    if (arguments[0] == "bridge") {
        // Handled whatever becomes of the text, as agent --help is.
        if (arguments.size() == 2 && arguments[1] == "--help") {
            (void)transport::write_all(STDOUT_FILENO, bridge_usage, std::nullopt);
            return CliHandled{};
        }
        // The list is checked whole before the mode is looked at.
        if (arguments.size() != 4 || arguments[2] != "--connection" || arguments[3].empty())
            return CliFailure{std::string(cli_sentences::invalid_arguments)};
        if (arguments[1] == "mcp") {
            auto served = protocol::mcp(arguments[3]);
            if (!served) return CliFailure{std::move(served.error())};
            return CliHandled{};
        }
        if (arguments[1] == "hook") {
            // Unlike mcp, hook returns no result, so the command counts as handled whatever became
            // of the event.
            protocol::hook(arguments[3]);
            return CliHandled{};
        }
        // Only a well-formed list gets here: "bridge foo --connection f" is an unknown mode, while
        // "bridge foo" has already failed as invalid arguments.
        return CliFailure{std::string(cli_sentences::unknown_mode)};
    }
    if (arguments[0] == "agent") {
        auto ran = agent::run(arguments.subspan(1));
        if (!ran) return CliFailure{std::move(ran.error())};
        return CliHandled{};
    }
    return CliDeclined{};
}

}  // namespace torvi_bridge
