// The canonical PNG encoder. Every client must write the same bytes from the
// same pixels (a served image passes only if it equals its own re-encoding),
// so every choice is fixed here and pinned by golden hashes in the tests:
//   1. The signature; IHDR (width, height, bit depth 8 or 16 by the layout,
//      colour type 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA; compression 0,
//      filter 0, interlace 0); the IDAT chunks; IEND. No other chunk.
//   2. Rows from the top, 16-bit samples big-endian. Each row is filtered
//      with all five filters (None, Sub, Up, Average, Paeth; the left
//      neighbour bpp bytes back, bpp the bytes per pixel; the row above the
//      first is zeros) and the filter with the least sum of min(b, 256 - b)
//      over its filtered bytes is taken, a tie going to the lowest type.
//   3. One zlib stream: deflateInit2 with level 1, Z_DEFLATED, window bits
//      15, memory level 8, Z_DEFAULT_STRATEGY; the rows fed with Z_NO_FLUSH
//      in pieces of any size (zlib's output does not depend on the split),
//      then Z_FINISH once.
//   4. The stream cut into IDAT chunks of exactly 65,536 data bytes, the last
//      holding the remaining 1 to 65,536.
// The output goes into a BoundedOutput and the encoder stops at the first
// write that would pass the limit, so an oversized image costs about the
// limit's worth of work. The output is then walked in strict mode.
//
// Memory: beyond the image, a piece buffer and one IDAT chunk's worth of
// compressed bytes; no filtered copy of a row or of the image.
// Pure: any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "torvi_media/decoded_image.h"
#include "torvi_media/media_error.h"

namespace torvi_media {

inline constexpr std::size_t idat_chunk_bytes = 65'536;

// The PNG bytes, at most `limit`, or "normalized_image_too_large" for any
// encoder failure (the limit included), or the strict walk's code.
std::expected<std::string, MediaError> encode(const DecodedImage& image, std::size_t limit);

}  // namespace torvi_media
