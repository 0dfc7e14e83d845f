#pragma once
// The links in a command line: arguments that are "torvi:" URLs, which the operating system
// passes when the user opens an invitation link. Pure, any thread (except `wipe_links`).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::platform::link_arguments {

// True for an argument that is a link of the "torvi" scheme (the scheme in any letter case).
bool is_link(std::string_view argument);

// The link arguments after the program name, byte for byte, in order.
std::vector<std::string> links_in(std::span<const std::string> arguments);

// Overwrites the bytes of every link argument in the process's own argument vector with
// zeros, so that /proc/PID/cmdline no longer shows them: an invitation link carries a secret
// code. Call on the main thread, after copying the arguments.
void wipe_links(int argc, char** argv);

}  // namespace torvi::platform::link_arguments
