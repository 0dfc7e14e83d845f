// Normalisation: an untrusted PNG or JPEG decoded (leniently, with the EXIF
// orientation applied) and written again by the canonical encoder within
// 5 MiB, so the result holds only IHDR, IDAT and IEND, no palette and no
// ancillary chunk, and is named by its SHA-256. Pure: any thread (callers
// serialise image work process-wide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "torvi_media/decoded_image.h"
#include "torvi_media/media_error.h"

namespace torvi_media {

inline constexpr std::size_t max_normalized_bytes = 5'242'880;

struct NormalizedImage {
    std::string png;     // 1 to 5,242,880 bytes
    std::string sha256;  // of png, 64 lower-case hexadecimal digits
    std::uint32_t width = 0;   // after orientation
    std::uint32_t height = 0;  // after orientation

    bool operator==(const NormalizedImage&) const = default;
};

// decode's codes, or "normalized_image_too_large".
std::expected<NormalizedImage, MediaError> normalize_image(std::string_view bytes);

// The same from pixels that `decode(bytes, false)` gave: "normalized_image_too_large" only.
std::expected<NormalizedImage, MediaError> normalize_decoded(const DecodedImage& image);

}  // namespace torvi_media
