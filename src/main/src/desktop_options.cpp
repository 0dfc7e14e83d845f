/*
 * Decides from the first argument alone whether a declined command line gets a text to print, or
 * nothing so that the caller goes on to the desktop.
 */
#include "torvi/entry/desktop_options.h"

namespace torvi::entry {

extern const std::string_view usage_text = R"usage(Usage: torvi [torvi://LINK]
       torvi agent --help | instructions | request [--endpoint FILE]
       torvi bridge mcp|hook --connection FILE
       torvi --help | -h | --version

Torvi connects this computer to a team workspace.

  torvi                 opens the window
  torvi torvi://LINK    opens the window on an invitation link, or hands the link
                        to the window already open
  torvi agent ...       the local API for coding agents: torvi agent --help lists it
  torvi bridge ...      started by a coding agent as its MCP server or hook command,
                        for the connection whose credential file is FILE

See torvi(1).
)usage";

std::optional<std::string> desktop_option_text(std::span<const std::string> arguments) {
    // Must come first, since indexing an empty span is undefined.
    if (arguments.empty()) return std::nullopt;
    // Whole words are compared, so "-H" and "--help=all" fall through to the desktop.
    if (arguments[0] == "--help" || arguments[0] == "-h") return std::string(usage_text);
    // The literals are joined at compile time, so TORVI_VERSION has to be a string literal.
    if (arguments[0] == "--version") return "torvi " TORVI_VERSION "\n";
    return std::nullopt;
}

}  // namespace torvi::entry
