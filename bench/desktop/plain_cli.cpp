// The baseline of a command-line start: a plain C++ program that writes one sentence to
// standard error and ends with status 1, as `torvi` does on a refused command line.
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::fprintf(stderr, "The %s mode is not available.\n", arguments.empty() ? "" : arguments[0].c_str());
    return 1;
}
