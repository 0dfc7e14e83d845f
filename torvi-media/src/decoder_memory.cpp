/*
 * Counts the bytes libspng holds on this thread and refuses a block that would pass the limit,
 * while pixel buffers are reported by hand. Each block stores its size in front of the address
 * handed out, so free and realloc know what to take off the count. Blocks must be freed on the
 * thread that allocated them and before its DecoderMemory ends, or the unsigned count would wrap.
 */
#include "decoder_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <spng.h>

#include "torvi_media/decode.h"
#include "torvi_media/limits.h"

namespace torvi_media::detail {
namespace {

struct Budget {
    std::size_t spng_bytes = 0;   // held by libspng now
    std::size_t pixel_bytes = 0;  // our pixel buffers now
    DecoderMemoryUse most;
};

thread_local Budget budget;

void note_high_water() {
    budget.most.decoder_bytes = std::max(budget.most.decoder_bytes, budget.spng_bytes);
    budget.most.pixel_bytes = std::max(budget.most.pixel_bytes, budget.pixel_bytes);
}

// Each block carries its size in front, aligned for any type.
constexpr std::size_t header = alignof(std::max_align_t) > sizeof(std::size_t)
                                   ? alignof(std::max_align_t)
                                   : sizeof(std::size_t);

// Subtracts from the limit instead of adding to the request, so a huge size cannot wrap. With a
// 16-byte header and nothing held, 79,999,984 bytes fit and one more does not.
bool fits(std::size_t more) {
    return more <= max_decoder_bytes - header &&
           budget.spng_bytes <= max_decoder_bytes - header - more;
}

void* block_of(void* base, std::size_t size) {
    std::memcpy(base, &size, sizeof size);
    budget.spng_bytes += size + header;
    note_high_water();
    return static_cast<unsigned char*>(base) + header;
}

void* counting_malloc(std::size_t size) {
    if (!fits(size)) return nullptr;
    void* base = std::malloc(size + header);
    return base ? block_of(base, size) : nullptr;
}

void* counting_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    const std::size_t total = count * size;
    if (!fits(total)) return nullptr;
    void* base = std::calloc(1, total + header);
    return base ? block_of(base, total) : nullptr;
}

void counting_free(void* ptr) {
    if (!ptr) return;
    void* base = static_cast<unsigned char*>(ptr) - header;
    std::size_t size;
    std::memcpy(&size, base, sizeof size);
    budget.spng_bytes -= size + header;
    std::free(base);
}

void* counting_realloc(void* ptr, std::size_t size) {
    if (!ptr) return counting_malloc(size);
    void* base = static_cast<unsigned char*>(ptr) - header;
    std::size_t old;
    std::memcpy(&old, base, sizeof old);
    // Growth is checked like a new block, header included, so it is refused one header earlier
    // than the new total alone would require.
    if (size > old && !fits(size - old)) return nullptr;
    void* moved = std::realloc(base, size + header);
    if (!moved) return nullptr;
    // The old size comes off only after realloc succeeded; on failure the old block and its count
    // stay as they were.
    budget.spng_bytes -= old + header;
    return block_of(moved, size);
}

spng_alloc allocator = {counting_malloc, counting_realloc, counting_calloc, counting_free};

}  // namespace

DecoderMemory::DecoderMemory() {
    budget = Budget{};
}

// The pixel count is cleared too, because decode_jpeg can return an error without releasing what
// it took.
DecoderMemory::~DecoderMemory() {
    budget.spng_bytes = 0;
    budget.pixel_bytes = 0;
}

spng_alloc* DecoderMemory::counting_allocator() {
    return &allocator;
}

void DecoderMemory::taken(std::size_t bytes) {
    budget.pixel_bytes += bytes;
    note_high_water();
}

void DecoderMemory::released(std::size_t bytes) {
    budget.pixel_bytes -= bytes;
}

}  // namespace torvi_media::detail

namespace torvi_media {

DecoderMemoryUse decoder_high_water() {
    return detail::budget.most;
}

}  // namespace torvi_media
