// The PNG chunk walk: signature, then every chunk's bounds and CRC, IHDR
// first and once, one unbroken IDAT run, no animation chunks, an empty IEND
// after the IDAT run and nothing after it. Strict mode also refuses every
// chunk but IHDR, IDAT and IEND. It reads only within `bytes` and never looks
// inside IHDR or the compressed data. Pure: any thread.
#pragma once

#include <expected>
#include <string_view>

#include "torvi_media/media_error.h"

namespace torvi_media {

// "unsupported_image_type", "corrupt_image", "animated_image_not_supported"
// or "image_metadata_not_stripped".
std::expected<void, MediaError> png_chunks(std::string_view bytes, bool strict);

}  // namespace torvi_media
