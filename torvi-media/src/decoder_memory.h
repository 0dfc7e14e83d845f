// Memory accounting of one decode on this thread: libspng's allocations go
// through a counting allocator that refuses once they would pass
// max_decoder_bytes; the pixel buffers of the decode are added by hand. The
// high-water mark covers both. Thread-local, because libspng's allocator
// carries no user pointer.
#pragma once

#include <cstddef>

struct spng_alloc;

namespace torvi_media::detail {

// Starts the accounting of one decode on this thread; its end leaves the
// high-water mark readable through decoder_high_water().
class DecoderMemory {
  public:
    DecoderMemory();
    ~DecoderMemory();
    DecoderMemory(const DecoderMemory&) = delete;
    DecoderMemory& operator=(const DecoderMemory&) = delete;

    // libspng's allocator functions, counting against this thread's budget.
    static spng_alloc* counting_allocator();

    // A pixel buffer of `bytes` taken (or, with `released`, given back).
    static void taken(std::size_t bytes);
    static void released(std::size_t bytes);
};

}  // namespace torvi_media::detail
