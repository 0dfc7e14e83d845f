#pragma once
// The canonical PNG of exactly 5,242,880 bytes, the largest image a comment may carry: 1024 ×
// 1720 RGB whose first 5,238,179 samples are noise and the rest zeros. Made with the product's
// own encoder, so it is what normalisation makes of its pixels. Empty when the encoder fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "torvi_media/encode.h"

namespace torvi::testing {

inline constexpr std::uint32_t kLimitPngWidth = 1024;
inline constexpr std::uint32_t kLimitPngHeight = 1720;

inline std::string png_of_exactly_the_limit() {
    constexpr std::size_t noise_samples = 5'238'179;
    torvi_media::DecodedImage image{kLimitPngWidth, kLimitPngHeight,
                                    torvi_media::SampleLayout::rgb8, {}};
    image.samples.resize(std::size_t{kLimitPngWidth} * kLimitPngHeight * 3, 0);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < noise_samples; ++i) {
        state = state * 1103515245u + 12345u;
        image.samples[i] = static_cast<std::uint8_t>(state >> 24);
    }
    auto png = torvi_media::encode(image, std::size_t{1} << 24);
    return png ? *png : std::string();
}

}  // namespace torvi::testing
