// read-file.
#include <string>
#include <vector>

#include "probe.h"
#include "torvi_media/read_explicit_file.h"

namespace torvi::images_probe {

// Reads the file named by the first argument, with the remaining arguments as its roots, and
// prints the length and digest or the failure code.
int read_file_action(int argc, char** argv) {
    if (argc < 1) return usage("read-file needs PATH");
    const std::vector<std::string> roots(argv + 1, argv + argc);
    const auto bytes = torvi_media::read_explicit_file(argv[0], roots);
    if (!bytes) return print_failure("code", bytes.error().code());
    return print_bytes(*bytes);
}

}  // namespace torvi::images_probe
