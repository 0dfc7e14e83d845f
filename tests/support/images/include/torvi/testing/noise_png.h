#pragma once
// An RGB PNG of `width` × `height` noise, made with the product's own encoder. Noise does not
// compress, so the PNG holds about three bytes a pixel: a small image still fills many pages
// of a database. Empty when the encoder fails.

#include <cstddef>
#include <cstdint>
#include <string>

#include "torvi_media/encode.h"

namespace torvi::testing {

inline std::string noise_png(std::uint32_t width, std::uint32_t height) {
    torvi_media::DecodedImage image{width, height, torvi_media::SampleLayout::rgb8, {}};
    image.samples.resize(std::size_t{width} * height * 3);
    std::uint32_t state = 12345;
    for (auto& sample : image.samples) {
        state = state * 1103515245u + 12345u;
        sample = static_cast<std::uint8_t>(state >> 24);
    }
    auto png = torvi_media::encode(image, std::size_t{1} << 24);
    return png ? *png : std::string();
}

}  // namespace torvi::testing
