// Decoding an untrusted PNG or JPEG under fixed limits (limits.h), with the
// EXIF orientation applied. Steps, the first failure deciding: input of 1 to
// 5 MiB ("image_too_large"); the format from the leading bytes only
// ("unsupported_image_type"); PNG chunks walked (strict exactly when only PNG
// is allowed), JPEG refused when only PNG is allowed; the decoder's header
// with its own limits ("corrupt_or_excessive_image"); width and height at
// least 1 and at most 20,000,000 pixels ("image_pixel_limit"); at most
// 80,000,000 bytes of decoded pixels ("image_allocation_limit"); the EXIF
// orientation ("corrupt_image_metadata"); the pixels
// ("corrupt_or_excessive_image"); the orientation applied. The limits are
// checked from the header alone, before any pixel memory is taken.
//
// Memory: the decoded pixels once, plus a second buffer of the same size
// while a quarter turn (orientations 5 to 8) is applied; libspng's own
// allocations are counted and held to 80,000,000 bytes.
//
// Pure: keeps no state and may run on any thread. Each call has its own
// libspng context or TurboJPEG handle, never shared.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "torvi_media/decoded_image.h"
#include "torvi_media/media_error.h"

namespace torvi_media {

// With png_only, JPEG is refused and the PNG walk is strict.
std::expected<DecodedImage, MediaError> decode(std::string_view bytes, bool png_only);

// The most memory the last decode on this thread held at once: in libspng's
// own allocations, and in the pixel buffers of the decode. For tests that
// show the limits hold and that a refused header takes no pixel memory.
// Thread-local; reset by each decode.
struct DecoderMemoryUse {
    std::size_t decoder_bytes = 0;
    std::size_t pixel_bytes = 0;
};
DecoderMemoryUse decoder_high_water();

}  // namespace torvi_media
