// Properties of every image that decode() accepts, shared by the decoding
// fuzz targets: within the limits, exactly width × height × bytes per pixel
// samples, and the decoder's own memory within its budget.
#pragma once

#include <cstdlib>

#include "torvi_media/decode.h"
#include "torvi_media/limits.h"

namespace fuzz_checks {

inline void check(bool property) {
    if (!property) std::abort();
}

inline void check_decoded(
    const std::expected<torvi_media::DecodedImage, torvi_media::MediaError>& image) {
    check(torvi_media::decoder_high_water().decoder_bytes <= torvi_media::max_decoder_bytes);
    if (!image) {
        check(!image.error().code().empty());
        return;
    }
    const std::uint64_t pixels = std::uint64_t{image->width} * image->height;
    check(image->width >= 1 && image->height >= 1 && pixels <= torvi_media::max_pixels);
    check(image->samples.size() == pixels * torvi_media::bytes_per_pixel(image->layout));
    check(image->samples.size() <= torvi_media::max_decoder_bytes);
}

}  // namespace fuzz_checks
