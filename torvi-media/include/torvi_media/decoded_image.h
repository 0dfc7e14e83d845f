// The pixels of one decoded image: width, height, one of eight sample
// layouts and the samples row by row from the top, without padding, 16-bit
// samples big-endian (most significant byte first). Plain value: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace torvi_media {

enum class SampleLayout { grey8, grey_alpha8, rgb8, rgba8, grey16, grey_alpha16, rgb16, rgba16 };

// "grey8", "grey_alpha8", "rgb8", "rgba8", "grey16", "grey_alpha16", "rgb16",
// "rgba16".
std::string_view layout_name(SampleLayout layout);

std::size_t channels(SampleLayout layout);
std::size_t bytes_per_sample(SampleLayout layout);
inline std::size_t bytes_per_pixel(SampleLayout layout) {
    return channels(layout) * bytes_per_sample(layout);
}

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    SampleLayout layout = SampleLayout::rgb8;
    // Exactly width × height × bytes_per_pixel(layout) bytes.
    std::vector<std::uint8_t> samples;

    bool operator==(const DecodedImage&) const = default;
};

}  // namespace torvi_media
