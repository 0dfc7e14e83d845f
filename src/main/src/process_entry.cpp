#include "torvi/entry/process_entry.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "torvi/entry/command_line.h"
#include "torvi/entry/desktop_module.h"
#include "torvi/entry/desktop_options.h"
#include "torvi_bridge/transport/request.h"

#ifndef TORVI_TEST_HOOKS
#define TORVI_TEST_HOOKS 0
#endif

namespace torvi {

namespace {

// Test builds only: copies the process's memory map to the file named by
// TORVI_TEST_MAPS_FILE, so that a test can see which libraries a run mapped.
void record_memory_map() {
    if constexpr (TORVI_TEST_HOOKS) {
        const char* target = std::getenv("TORVI_TEST_MAPS_FILE");
        if (!target) return;
        std::ifstream maps("/proc/self/maps", std::ios::binary);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << maps.rdbuf();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away is a write error in every mode, never the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const entry::CommandLineAnswer answer = entry::run_command_line(arguments);
    int status = 0;
    if (const auto* error = std::get_if<entry::CommandLineError>(&answer)) {
        std::fprintf(stderr, "%s\n", error->sentence.c_str());
        status = 1;
    } else if (std::holds_alternative<entry::Declined>(answer)) {
        // The usage and the version need no display, so the module is not loaded for them. A
        // text that did not reach its reader (a full disk, a closed pipe) is not a success.
        if (const auto text = entry::desktop_option_text(arguments))
            status = torvi_bridge::transport::write_all(STDOUT_FILENO, *text, std::nullopt) ? 0 : 1;
        else
            status = entry::run_desktop_module(argc, argv);
    }
    record_memory_map();
    return status;
}

}  // namespace torvi
