// The one place where the executable reaches the command-line modes. Until the bridge
// component provides its entry, the mode words are claimed here and refused, so that they
// never start the desktop by accident.
#include "torvi/entry/command_line.h"

namespace torvi::entry {

CommandLineAnswer run_command_line(std::span<const std::string> arguments) {
    if (!arguments.empty() && (arguments.front() == "bridge" || arguments.front() == "agent")) {
        return CommandLineError{"The " + arguments.front() +
                                " mode is not available in this build of Torvi."};
    }
    return Declined{};
}

}  // namespace torvi::entry
