// The local preview of a normalised PNG: scaled so that it fits the
// 320 × 320 box with its longer side at 320 (smaller images are enlarged),
// each side width × ratio rounded half away from zero and at least 1,
// resampled by area averaging (each output pixel the coverage-weighted mean
// of the source area it covers, rounded to nearest) and written by the
// canonical encoder at 8 bits per sample within 512 KiB. Thumbnails are never
// sent nor compared between clients, so 16-bit samples are reduced after
// averaging as (v × 255 + 32,767) / 65,535: at 16 bits a photograph's
// thumbnail would not fit. Pure: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "torvi_media/decoded_image.h"
#include "torvi_media/media_error.h"

namespace torvi_media {

inline constexpr std::uint32_t thumbnail_box = 320;
inline constexpr std::size_t max_thumbnail_bytes = 524'288;

// The thumbnail's width and height for an image of the given size.
struct ThumbnailSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ThumbnailSize&) const = default;
};
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

// The image resampled to `size` by area averaging, 8 bits per sample.
DecodedImage resample_area(const DecodedImage& image, ThumbnailSize size);

// decode's codes (only a strict PNG is taken), or
// "normalized_image_too_large".
std::expected<std::string, MediaError> thumbnail_png(std::string_view png);

// The same from decoded pixels: the thumbnail of the image's normalised PNG, which decodes to
// these pixels again, without decoding it. "normalized_image_too_large" only.
std::expected<std::string, MediaError> thumbnail_png(const DecodedImage& image);

}  // namespace torvi_media
