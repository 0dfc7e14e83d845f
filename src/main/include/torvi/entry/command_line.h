#pragma once
// The command-line modes' claim on the process: given the arguments (without the program
// name), they run a mode to its end, decline (the desktop application starts), or fail with
// one sentence. Runs on the process's main thread, before anything else.

#include <span>
#include <string>
#include <variant>

namespace torvi::entry {

struct Handled {};
struct Declined {};
struct CommandLineError {
    std::string sentence;
};

using CommandLineAnswer = std::variant<Handled, Declined, CommandLineError>;

// The command-line modes' entry ("bridge" and "agent"). Defined in one file, command_line.cpp,
// which hands the arguments to the bridge component's entry.
CommandLineAnswer run_command_line(std::span<const std::string> arguments);

}  // namespace torvi::entry
