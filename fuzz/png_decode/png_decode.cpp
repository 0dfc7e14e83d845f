// Fuzz target for PNG decoding: an accepted image respects the limits and
// holds exactly its samples, and decoding with only PNG allowed accepts
// nothing that the strict chunk walk refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../decoded_checks.h"
#include "torvi_media/png_chunks.h"
#include "../fuzz_target.h"

namespace png_decode_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    using fuzz_checks::check;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto any = torvi_media::decode(bytes, false);
    fuzz_checks::check_decoded(any);
    const auto strict = torvi_media::decode(bytes, true);
    fuzz_checks::check_decoded(strict);
    if (strict) {
        check(torvi_media::png_chunks(bytes, true).has_value());
        check(any.has_value() && any->samples == strict->samples);
    }
    return 0;
}

}  // namespace png_decode_fuzz
