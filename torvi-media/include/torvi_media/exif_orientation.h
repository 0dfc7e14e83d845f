// The EXIF orientation of a TIFF block (the data of a PNG eXIf chunk, or of a
// JPEG Exif APP1 segment after "Exif\0\0"), read under strict bounds: the
// TIFF header ("II*\0" or "MM\0*"), IFD0 only (no other offset is followed),
// its entry count and every 12-byte entry inside the block; the first entry
// 0x0112 of type SHORT and count 1 gives the value. A value outside 1 to 8,
// or no such entry, is upright (1). Pure: any thread.
#pragma once

#include <expected>
#include <string_view>

#include "torvi_media/media_error.h"

namespace torvi_media {

// 1 to 8, or "corrupt_image_metadata" for a block that breaks the structure.
std::expected<int, MediaError> exif_orientation(std::string_view tiff);

}  // namespace torvi_media
