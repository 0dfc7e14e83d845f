// Times whole processes started directly (posix_spawn, no shell), their standard input from a
// file: each round runs every command once, in turn, so that a change of load during the run
// weighs on all of them alike. Prints each command's median, mean and spread of wall time, and
// writes them as JSON for the scripts. (No peak memory: a child's ru_maxrss starts from this
// process's own resident size, which posix_spawn's child shares until it runs the program.)
//
//   bench-time-direct --runs N [--warmup W] --input FILE --json OUT NAME=COMMAND ...
//
// A command is split at its spaces (no quoting: the scripts' paths hold none). A run ended by a
// signal ends the measurement; a command's exit status other than 0 is printed beside it (a
// hook that refuses its input still answers).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/spawn.h"

namespace {

struct Command {
    std::string name;
    std::vector<std::string> words;
    std::vector<double> seconds;
    int last_exit = 0;
};

double now() {
    timespec at{};
    ::clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<std::string> words_of(std::string_view command) {
    std::vector<std::string> words;
    std::istringstream stream{std::string(command)};
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

[[noreturn]] void usage() {
    std::fputs("usage: bench-time-direct --runs N [--warmup W] --input FILE --json OUT "
               "NAME=COMMAND ...\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 0;
    int warmup = 5;
    std::string input;
    std::string json;
    std::vector<Command> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--runs" && has_value)
            runs = std::atoi(argv[++i]);
        else if (argument == "--warmup" && has_value)
            warmup = std::atoi(argv[++i]);
        else if (argument == "--input" && has_value)
            input = argv[++i];
        else if (argument == "--json" && has_value)
            json = argv[++i];
        else if (const std::size_t equals = argument.find('='); equals != std::string_view::npos)
            commands.push_back({std::string(argument.substr(0, equals)),
                                words_of(argument.substr(equals + 1)),
                                {},
                                {}});
        else
            usage();
    }
    if (runs <= 0 || input.empty() || json.empty() || commands.empty()) usage();
    for (const Command& command : commands)
        if (command.words.empty()) usage();

    torvi::bench::SpawnOptions options;
    options.input_file = input;
    for (int round = 0; round < warmup + runs; ++round) {
        for (Command& command : commands) {
            const double started = now();
            const torvi::bench::Finished finished =
                torvi::bench::wait_for(torvi::bench::spawn(command.words, options));
            const double elapsed = now() - started;
            if (!WIFEXITED(finished.wait_status)) {
                std::fprintf(stderr, "%s ended by a signal (wait status %d)\n",
                             command.name.c_str(), finished.wait_status);
                return 1;
            }
            command.last_exit = WEXITSTATUS(finished.wait_status);
            if (round < warmup) continue;
            command.seconds.push_back(elapsed);
        }
    }

    std::ofstream out(json);
    out << "{\"results\":[";
    std::size_t width = 0;
    for (const Command& command : commands) width = std::max(width, command.name.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command& command = commands[i];
        const double mean = std::accumulate(command.seconds.begin(), command.seconds.end(), 0.0) /
                            static_cast<double>(command.seconds.size());
        const auto [lowest, highest] =
            std::minmax_element(command.seconds.begin(), command.seconds.end());
        const double middle = median(command.seconds);
        std::printf("%-*s  median %6.2f ms  mean %6.2f ms  (%6.2f … %6.2f)%s\n",
                    static_cast<int>(width), command.name.c_str(), middle * 1e3, mean * 1e3,
                    *lowest * 1e3, *highest * 1e3,
                    command.last_exit == 0
                        ? ""
                        : ("  exit " + std::to_string(command.last_exit)).c_str());
        out << (i == 0 ? "" : ",") << "{\"command\":\"" << command.name << "\",\"mean\":" << mean
            << ",\"median\":" << middle << ",\"min\":" << *lowest << ",\"max\":" << *highest
            << "}";
    }
    out << "]}\n";
    return 0;
}
