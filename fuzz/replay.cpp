// Replays a fuzz target's corpus as an ordinary test: every file of the given
// directories, in name order, through LLVMFuzzerTestOneInput. Bounded in
// files and bytes so the test stays quick however the corpus grows. A broken
// property aborts, which fails the test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    constexpr std::size_t max_files = 5000;
    constexpr std::size_t max_file_bytes = 1u << 20;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i], error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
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
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::cout << "replayed " << files.size() << " inputs\n";
    return 0;
}
