// The fixed limits of image decoding (all inclusive maxima). Constants: any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvi_media {

inline constexpr std::size_t max_input_bytes = 5'242'880;
inline constexpr std::uint64_t max_pixels = 20'000'000;
// Given to the decoders as their own width and height limits.
inline constexpr std::uint32_t max_dimension = 20'000'000;
// What a decoder may allocate, and the size of the decoded pixels.
inline constexpr std::uint64_t max_decoder_bytes = 80'000'000;

}  // namespace torvi_media
