// The one place where the executable reaches the command-line modes: the bridge component's
// entry decides, and its answer is mapped onto the process entry's.
#include "torvi/entry/command_line.h"

#include "torvi_bridge/cli.h"

namespace torvi::entry {

CommandLineAnswer run_command_line(std::span<const std::string> arguments) {
    auto answer = torvi_bridge::run_cli(arguments);
    if (auto* failure = std::get_if<torvi_bridge::CliFailure>(&answer))
        return CommandLineError{std::move(failure->text)};
    if (std::holds_alternative<torvi_bridge::CliDeclined>(answer)) return Declined{};
    return Handled{};
}

}  // namespace torvi::entry
