// A decoded image written as an input PNG by the tests' own builder (filter
// 0, zlib's default level), with any chunks before IDAT.
#pragma once

#include <string>
#include <vector>

#include "torvi/testing/png_builder.h"
#include "torvi_media/decoded_image.h"

namespace png_input {

inline int colour_type(torvi_media::SampleLayout layout) {
    const int types[] = {0, 0, 4, 2, 6};
    return types[torvi_media::channels(layout)];
}

inline std::string png_of(const torvi_media::DecodedImage& image,
                          const std::string& before_idat = "") {
    const bool wide = torvi_media::bytes_per_sample(image.layout) == 2;
    std::vector<std::uint16_t> samples;
    for (std::size_t i = 0; i < image.samples.size(); i += wide ? 2 : 1)
        samples.push_back(wide ? static_cast<std::uint16_t>(image.samples[i] << 8 |
                                                            image.samples[i + 1])
                               : image.samples[i]);
    return png_builder::png(image.width, image.height, wide ? 16 : 8, colour_type(image.layout),
                            samples, false, before_idat);
}

}  // namespace png_input
