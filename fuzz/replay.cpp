// Replays a fuzz target's corpus as an ordinary test: every file of the given
// directories, in name order, through the target's entry. Bounded in files and
// bytes so the test stays quick however the corpus grows. A broken property
// aborts, which fails the test.
//   torvi-fuzz-replay TARGET DIRECTORY…   (TARGET: the target's source name)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace torvi_fuzz {
namespace {

std::map<std::string, Entry>& targets() {
    static std::map<std::string, Entry> registered;
    return registered;
}

}  // namespace

bool register_target(const char* file, Entry entry) {
    targets()[std::filesystem::path(file).stem().string()] = entry;
    return true;
}

}  // namespace torvi_fuzz

int main(int argc, char** argv) {
    constexpr std::size_t max_files = 5000;
    constexpr std::size_t max_file_bytes = 1u << 20;
    if (argc < 3) {
        std::cerr << "usage: torvi-fuzz-replay TARGET DIRECTORY...\n";
        return 2;
    }
    const auto found = torvi_fuzz::targets().find(argv[1]);
    if (found == torvi_fuzz::targets().end()) {
        std::cerr << "replay: no target " << argv[1] << "\n";
        return 2;
    }
    const torvi_fuzz::Entry entry = found->second;
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(argv[i], error)) {
            if (item.is_regular_file()) files.push_back(item.path());
        }
        if (error) {
            std::cerr << "replay: cannot list " << argv[i] << ": " << error.message() << "\n";
            return 1;
        }
    }
    std::sort(files.begin(), files.end());
    if (files.size() > max_files) files.resize(max_files);
    if (files.empty()) {
        std::cerr << "replay: empty corpus\n";
        return 1;
    }
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes;
        bytes.resize(max_file_bytes);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::cout << "replayed " << files.size() << " inputs of " << argv[1] << "\n";
    return 0;
}
