// The one place where the executable reaches the command-line modes. "agent" runs the agent
// command; until the bridge component provides the bridge mode, "bridge" is claimed here and
// refused, so that it never starts the desktop by accident.
#include "torvi/entry/command_line.h"

#include "torvi_bridge/agent/command.h"

namespace torvi::entry {

CommandLineAnswer run_command_line(std::span<const std::string> arguments) {
    if (arguments.empty()) return Declined{};
    if (arguments.front() == "agent") {
        auto ran = torvi_bridge::agent::run(arguments.subspan(1));
        if (!ran) return CommandLineError{std::move(ran.error())};
        return Handled{};
    }
    if (arguments.front() == "bridge") {
        return CommandLineError{"The bridge mode is not available in this build of Torvi."};
    }
    return Declined{};
}

}  // namespace torvi::entry
