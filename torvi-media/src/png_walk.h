// The chunk walk's findings, for the PNG decoder: the chunks libspng may see
// and the data of every eXIf chunk. Views into the walked bytes.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "torvi_media/media_error.h"

namespace torvi_media::detail {

inline constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

struct PngChunks {
    // Whole chunks (length, type, data, CRC) of type IHDR, PLTE, tRNS, IDAT
    // and IEND, in input order.
    std::vector<std::string_view> decoder_chunks;
    std::vector<std::string_view> exif;  // the data of each eXIf chunk
    bool has_trns = false;
};

std::expected<PngChunks, MediaError> walk_png(std::string_view bytes, bool strict);

}  // namespace torvi_media::detail
