/*
 * Finds `torvi:` links among the launch arguments, copies them out, and zeroes them in the
 * process's own vector; callers copy the arguments before wiping, since a zeroed link is no longer
 * recognized.
 */
#include "link_arguments.h"

#include <cctype>
#include <cstring>

namespace torvi::platform::link_arguments {

bool is_link(std::string_view argument) {
    constexpr std::string_view scheme = "torvi:";
    if (argument.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // The cast matters: `std::tolower` is undefined for negative values, which non-ASCII bytes
        // can be.
        if (std::tolower(static_cast<unsigned char>(argument[i])) != scheme[i]) return false;
    }
    return true;
}

std::vector<std::string> links_in(std::span<const std::string> arguments) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (is_link(arguments[i])) links.push_back(arguments[i]);
    }
    return links;
}

void wipe_links(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] && is_link(argv[i])) std::memset(argv[i], 0, std::strlen(argv[i]));
    }
}

}  // namespace torvi::platform::link_arguments
