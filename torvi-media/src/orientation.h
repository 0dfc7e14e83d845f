// The EXIF orientations 1 to 8 applied to decoded pixels.
#pragma once

#include "torvi_media/decoded_image.h"

namespace torvi_media::detail {

// Flips and the half turn work in place; the quarter turns (5 to 8, which
// swap width and height) fill a second buffer that then replaces the first.
void apply_orientation(DecodedImage& image, int orientation);

}  // namespace torvi_media::detail
