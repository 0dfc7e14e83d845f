// A shell script as a child command, with this process's environment: the
// children of the process tests. One test thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "torvi/platform/child_process.h"

namespace torvi::platform::testing {

// `sh -c SCRIPT sh EXTRA...`: the extra words are the script's "$1"...
inline ChildCommand shell(std::string script, std::vector<std::string> extra = {}) {
    ChildCommand command{.program = "sh",
                         .arguments = {"-c", std::move(script), "sh"},
                         .environment = inherited_environment(),
                         .working_directory = {}};
    for (auto& argument : extra) command.arguments.push_back(std::move(argument));
    return command;
}

}  // namespace torvi::platform::testing
