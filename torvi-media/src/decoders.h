// The two decoders behind decode(): each runs steps 4 to 9 on input whose
// size and format are already known.
#pragma once

#include <expected>
#include <string_view>

#include "png_walk.h"
#include "torvi_media/decoded_image.h"
#include "torvi_media/media_error.h"

namespace torvi_media::detail {

std::expected<DecodedImage, MediaError> decode_png(const PngChunks& chunks);
std::expected<DecodedImage, MediaError> decode_jpeg(std::string_view bytes);

// Steps 5 and 6 on a header's dimensions and layout.
std::expected<void, MediaError> check_header_limits(std::uint32_t width, std::uint32_t height,
                                                    SampleLayout layout);

}  // namespace torvi_media::detail
