#pragma once
// The two options of the desktop mode that a Linux program answers on the command line, before
// anything of the desktop is loaded: "--help" (or "-h") prints the usage and "--version" the
// version, on standard output. They are looked at only when the command-line modes declined,
// and only as the first argument; every other first argument starts the desktop. Constants and
// a pure function: any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvi::entry {

// The usage that `torvi --help` prints, ending with a line feed.
extern const std::string_view usage_text;

// The text to print for a declined command line that asks for the usage or the version, or
// nothing when the desktop should start.
std::optional<std::string> desktop_option_text(std::span<const std::string> arguments);

}  // namespace torvi::entry
