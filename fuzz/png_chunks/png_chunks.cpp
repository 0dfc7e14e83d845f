// Fuzz target for the PNG chunk walk: no read past the input (the sanitizer
// sees the exact buffer), and whatever the strict walk accepts the lenient
// walk accepts too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi_media/png_chunks.h"
#include "../fuzz_target.h"

namespace png_chunks_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto lenient = torvi_media::png_chunks(bytes, false);
    const auto strict = torvi_media::png_chunks(bytes, true);
    if (strict && !lenient) std::abort();
    return 0;
}

}  // namespace png_chunks_fuzz
