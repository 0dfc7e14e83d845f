// Fuzz target for the EXIF orientation reader: no read past the block, and
// the answer is 1 to 8 or the metadata code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "torvi_media/exif_orientation.h"
#include "../fuzz_target.h"

namespace exif_orientation_fuzz {

TORVI_FUZZ_TARGET(data, size) {
    const auto read =
        torvi_media::exif_orientation(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read) {
        if (*read < 1 || *read > 8) std::abort();
    } else if (read.error() != torvi_media::codes::corrupt_image_metadata) {
        std::abort();
    }
    return 0;
}

}  // namespace exif_orientation_fuzz
