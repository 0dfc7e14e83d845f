// torvi-records RECORD ACTION: reads one JSON text from standard input and
// prints one line: the record's text form (read), its value form (value),
// "ok" or the first failed code (validate), or the canonical text form or the
// code (canonical); a read failure prints the reader's message. Exit status 0
// on success, 1 on a failure, 2 on wrong usage. `torvi-records --list` prints
// the known records.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "registry.h"

namespace {

// Inputs larger than this are refused before parsing.
constexpr std::size_t input_limit = 64u << 20;

int usage() {
    std::cerr << "usage: torvi-records RECORD read|value|validate|canonical < input.json\n"
                 "       torvi-records --list\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--list") {
        for (const auto& name : torvi::records::names()) std::cout << name << '\n';
        return 0;
    }
    if (argc != 3) return usage();
    const auto* family = torvi::records::find(argv[1]);
    if (!family) {
        std::cerr << "torvi-records: unknown record " << torvi::json::quoted_key(argv[1]) << "\n";
        return 2;
    }
    const std::string_view action = argv[2];
    const torvi::records::Action* chosen = action == "read"        ? &family->read
                                           : action == "value"     ? &family->value
                                           : action == "validate"  ? &family->validate
                                           : action == "canonical" ? &family->canonical
                                                                   : nullptr;
    if (!chosen || !*chosen) return usage();

    std::string input;
    char buffer[65536];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin)) {
        input.append(buffer, got);
        if (input.size() > input_limit) {
            std::cout << "invalid length: input larger than " << input_limit << " bytes\n";
            return 1;
        }
    }
    const auto outcome = (*chosen)(input);
    std::cout << outcome.line << '\n';
    return outcome.ok ? 0 : 1;
}
