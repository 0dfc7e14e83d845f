// The baseline of a command-line start: a plain C++ program that writes one line to standard
// output and ends with status 0, as `torvi bridge hook` and `torvi agent request` do when they
// have answered.
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::printf("{\"mode\":\"%s\"}\n", arguments.empty() ? "" : arguments[0].c_str());
    return 0;
}
