#include "torvi_bridge/cli.h"

#include "torvi_bridge/agent/command.h"
#include "torvi_bridge/protocol/hook.h"
#include "torvi_bridge/protocol/mcp.h"

namespace torvi_bridge {

CliAnswer run_cli(std::span<const std::string> arguments) {
    if (arguments.empty()) return CliDeclined{};
    if (arguments[0] == "bridge") {
        // The list is checked whole before the mode is looked at.
        if (arguments.size() != 4 || arguments[2] != "--connection" || arguments[3].empty())
            return CliFailure{std::string(cli_sentences::invalid_arguments)};
        if (arguments[1] == "mcp") {
            auto served = protocol::mcp(arguments[3]);
            if (!served) return CliFailure{std::move(served.error())};
            return CliHandled{};
        }
        if (arguments[1] == "hook") {
            protocol::hook(arguments[3]);
            return CliHandled{};
        }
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
