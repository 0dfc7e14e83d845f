// A fuzz target's entry, declared as TORVI_FUZZ_TARGET(data, size) { … } in the target's own
// namespace. With libFuzzer it is LLVMFuzzerTestOneInput. In the tests every target is compiled
// into one replay executable (fuzz/replay.cpp), so there it is a function of that namespace,
// registered under its source's name ("png_chunks" for png_chunks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef TORVI_FUZZ_REPLAY

namespace torvi_fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Registers the target of the source `file` (its __FILE__); true, so that it can initialise a
// constant at start.
bool register_target(const char* file, Entry entry);

}  // namespace torvi_fuzz

#define TORVI_FUZZ_TARGET(data, size)                                                           \
    int fuzz_one_input(const std::uint8_t* data, std::size_t size);                             \
    [[maybe_unused]] const bool fuzz_target_registered =                                        \
        ::torvi_fuzz::register_target(__FILE__, fuzz_one_input);                                \
    int fuzz_one_input(const std::uint8_t* data, std::size_t size)

#else

#define TORVI_FUZZ_TARGET(data, size) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#endif
